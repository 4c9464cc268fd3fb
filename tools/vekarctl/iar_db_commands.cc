// "vekarctl iar" on the IAR database itself: the records stored for one
// image, and the database's own upkeep.
#include <stdio.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "vekar.h"

namespace {

using vekarctl::put;

constexpr size_t kHashSize = 32;

// One record of the image: its bytes in hex, or "" when it cannot be read
// (the reason in *err).
std::string record_hex(int32_t got, const uint8_t* buf, int* err) {
  if (got < 0) {
    *err = got;
    return "";
  }
  return vekarctl::hex_of(buf, static_cast<size_t>(got));
}

// iar record NAME
int record(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  const char* name = args[0].c_str();
  uint8_t cmac[VEKAR_CMAC_SIZE];
  uint8_t hash[kHashSize];
  std::vector<uint8_t> seg(IAR_SEG_BUF_SIZE);
  int cmac_err = 0, hash_err = 0, seg_err = 0;
  const std::string cmac_hex = record_hex(iar_db_get_image_cmac(name, cmac, sizeof(cmac)), cmac, &cmac_err);
  const std::string hash_hex = record_hex(iar_db_get_image_hash(name, hash, sizeof(hash)), hash, &hash_err);
  const int32_t seg_size = iar_db_get_image_hash_seg(name, seg.data());
  if (seg_size < 0) seg_err = seg_size;
  put("image", args[0]);
  put("cmac", cmac_hex);
  put("hash", hash_hex);
  put("hash_segment_size", seg_size > 0 ? seg_size : 0);
  if (cmac_err != 0 && hash_err != 0 && seg_err != 0) {
    return vekarctl::fail("iar record " + args[0], "iar_db_get_image_cmac", cmac_err);
  }
  vekarctl::say("%s: CMAC %s, hash %s, hash segment %s\n", name, cmac_err ? "none" : cmac_hex.c_str(),
                hash_err ? "none" : hash_hex.c_str(),
                seg_err ? "none" : (std::to_string(seg_size) + " bytes").c_str());
  return vekarctl::kOk;
}

int maintain(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const int rc = iar_maintain_database_sanity();
  if (rc != 0) return vekarctl::fail("iar maintain", "iar_maintain_database_sanity", rc);
  vekarctl::say("IAR database checked\n");
  return vekarctl::kOk;
}

}  // namespace

VEKARCTL_COMMAND("iar record", "NAME",
                 "print the CMAC, hash and hash-segment size the IAR database holds for image NAME (exit "
                 "status 1 when it holds none of them)",
                 "image; cmac (hex, \"\" when none); hash (hex, \"\" when none); hash_segment_size (0: none)", record);
VEKARCTL_COMMAND("iar maintain", "",
                 "rebuild a missing or damaged firmware hash from the firmware copy and remove stale temporary files",
                 "", maintain);
