// Classification of image names into image types.
#include <gtest/gtest.h>

#include "emu/control.h"
#include "iar/hash_helpers.h"
#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;

// Checks which type number get_iar_image_type gives a name and how it fails. type_of wraps the
// call where success is expected; the failure tests call it directly to see the return code and
// log line. The table test keeps the fixture's starting firmware name, and later tests rewrite or
// remove that file before calling.
struct TypeCase {
  const char* name;
  uint32_t type;
};

uint32_t type_of(const char* name) {
  // No expected type is 99, so a call that returned without writing would also fail the caller's
  // comparison.
  uint32_t type = 99;
  EXPECT_EQ(get_iar_image_type(name, &type), 0) << name;
  return type;
}

TEST(ImageType, NamesClassifyWithFirmwareCharacters1t) {
  // Types 0 and 4 match by prefix, as tevo1txyz and uefi7.hsh show, while nvm needs 1t right after
  // it: nvm1t.hsh.new is 1 but nvm2t is 3. A temporary name's leading dot breaks the prefix and
  // gives 3.
  const TypeCase cases[] = {
      {"nvm1t", 1},      {"nvm", 3},          {"macch1t", 2},   {"macch2t", 3},     {"uefi0", 4},
      {"tevo1t", 0},     {"tevo1t.b01", 0},   {"tevo1t.mac", 0}, {"tevo1txyz", 0},  {"uefi", 4},
      {"uefi7.hsh", 4},  {"asym1t", 1},       {"crypt1t", 1},   {"keym1t", 1},      {"nvm1t.hsh.new", 1},
      {"crypt1", 3},     {"keym1", 3},        {"asym1", 3},     {"macch1", 3},      {"macch1t.sig", 2},
      {"nvm2t", 3},      {"nvm1u", 3},        {"abcd", 3},      {"", 3},            {"tevo2t.b01", 3},
      {"sampleapp1", 3}, {".tevo1t.mac.tmp", 3}, {".uefi0.mac.Ab12Cd.tmp", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(type_of(c.name), c.type) << c.name;
}

TEST(ImageType, FirmwareCharactersComeFromTheFirmwareNameFileNotTheGlobals) {
  emu::set_firmware_name_file("tevo2q.b01\n");
  // The globals say 1t and the file says 2q, so nvm1t becoming 3 shows that the file decides.
  vekar::g_soc_ver = '1';
  vekar::g_fw_type = 't';
  EXPECT_EQ(type_of("nvm2q"), 1u);
  EXPECT_EQ(type_of("nvm1t"), 3u);
  EXPECT_EQ(type_of("macch2q"), 2u);
  EXPECT_EQ(type_of("tevo2q.hsh"), 0u);
  EXPECT_EQ(type_of("tevo1t.hsh"), 3u);
}

TEST(ImageType, NullArgumentsAreRefused) {
  uint32_t type = 7;
  EXPECT_EQ(get_iar_image_type(nullptr, &type), -EFAULT);
  EXPECT_EQ(get_iar_image_type("nvm1t", nullptr), -EFAULT);
  EXPECT_EQ(type, 7u);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[get_iar_image_type] At least one null param.\n");
}

TEST(ImageType, UnreadableFirmwareNameIsReturned) {
  emu::remove_firmware_name_file();
  uint32_t type = 7;
  EXPECT_EQ(get_iar_image_type("nvm1t", &type), -ENOENT);
  EXPECT_EQ(type, 7u);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[get_iar_image_type] failed getting firmware name.\n");
}

TEST(ImageType, TextThatIsNotAFirmwareNameIsReturned) {
  emu::set_firmware_name_file("other.b01\n");
  uint32_t type = 7;
  EXPECT_EQ(get_iar_image_type("nvm1t", &type), -1);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[get_iar_image_type] failed getting firmware name.\n");
}

}  // namespace
