// The emulated utility device as a kernel driver: record checks and the
// firmware-CMAC table it keeps.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <numeric>
#include <vector>

#include "emu/control.h"
#include "vekar/vekar_driver.h"

namespace {

// Sends raw ioctl records to the emulated /dev/tevo_utils and checks, through the emu accessors,
// which table the driver kept and how many loads it counted. Both tests reach the device through
// utils_ioctl, which opens it anew for each call and turns a failure into a negative errno value.
// Both also rely on starting with no table loaded.
struct fw_cmac_cmd {
  uint64_t table;
  uint64_t length;
};

int utils_ioctl(unsigned long code, void* arg) {
  int fd = open("/dev/tevo_utils", O_RDWR);
  if (fd < 0) return -errno;
  int rc = ioctl(fd, code, arg);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  return rc < 0 ? -err : rc;
}

TEST(UtilsDeviceEmulator, KeepsTheFirmwareCmacTableItIsHanded) {
  EXPECT_FALSE(emu::firmware_cmac_table().has_value());
  std::vector<uint8_t> table(emu::kFwCmacTableSize);
  std::iota(table.begin(), table.end(), uint8_t{1});
  fw_cmac_cmd cmd{reinterpret_cast<uintptr_t>(table.data()), table.size()};
  ASSERT_EQ(utils_ioctl(VEKAR_UTILS_FW_CMAC, &cmd), 0);
  table.assign(table.size(), 0);  // the driver took a copy
  auto kept = emu::firmware_cmac_table();
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 128u);
  for (size_t i = 0; i < kept->size(); ++i) EXPECT_EQ((*kept)[i], static_cast<uint8_t>(i + 1));
  EXPECT_EQ(emu::firmware_cmac_loads(), 1u);
}

TEST(UtilsDeviceEmulator, RefusesBadRecords) {
  std::vector<uint8_t> table(128);
  fw_cmac_cmd wrong_length{reinterpret_cast<uintptr_t>(table.data()), 112};
  EXPECT_EQ(utils_ioctl(VEKAR_UTILS_FW_CMAC, &wrong_length), -EINVAL);
  fw_cmac_cmd no_table{0, 128};
  EXPECT_EQ(utils_ioctl(VEKAR_UTILS_FW_CMAC, &no_table), -EFAULT);
  EXPECT_EQ(utils_ioctl(VEKAR_UTILS_SIGNAL_EVENT, nullptr), -EFAULT);
  uint32_t rec[4] = {};
  EXPECT_EQ(utils_ioctl(0xC0085399, rec), -ENOTTY);
  EXPECT_FALSE(emu::firmware_cmac_table().has_value());
  EXPECT_EQ(emu::firmware_cmac_loads(), 0u);
}

}  // namespace
