// Buffers of the kernel's DMA-BUF heap: synchronised by the kernel's own
// DMA_BUF_IOCTL_SYNC, locked, passed by descriptor in a modified message, and
// read and written by the SP through the host's mapping of the same memory.
#include <errno.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_helpers.h"
#include "vekar.h"

namespace {

// For a DMA buffer this text holds the exporter's and the buffer's names, one per line. A path
// that cannot be opened gives an empty string, so the searches below end in npos and the case
// fails.
std::string fdinfo(int fd) {
  std::ifstream f("/proc/self/fdinfo/" + std::to_string(fd));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Owns one allocation for the length of a case. The descriptor, not the mapping, says whether
// there is something to free: fd stays -1 unless the allocation stores one, and data may be null
// beside a valid fd.
struct Buffer {
  int fd = -1;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  Buffer(uint32_t bytes, uint32_t heap) : size(bytes) {
    data = static_cast<uint8_t*>(vekar_ion_alloc_ex(bytes, &fd, heap));
  }
  ~Buffer() {
    // The last argument is 1 when there is no mapping to go with the descriptor.
    if (fd >= 0) vekar_ion_free_ex(data, static_cast<int32_t>(size), fd, data == nullptr ? 1 : 0);
  }
};

class Client {
 public:
  explicit Client(const char* name) {
    const vekar_client_info info{name, nullptr};
    client_ = vekar_register_client(&info);
  }
  ~Client() {
    if (client_ != nullptr) vekar_unregister_client(client_);
  }
  vekar_client* get() const { return client_; }

 private:
  vekar_client* client_ = nullptr;
};

TEST(KernelDmaBuf, IsTheKernelHeapsWithItsOwnSync) {
  SKIP_WITHOUT_NODES();
  Buffer shared(8192, 0);
  ASSERT_NE(shared.data, nullptr);
  const std::string info = fdinfo(shared.fd);
  EXPECT_NE(info.find("exp_name:\tsystem"), std::string::npos) << info;
  EXPECT_NE(info.find("name:\tvekar:kalt,sp-hlos+sp"), std::string::npos) << info;
  Buffer secure(4096, 1);
  ASSERT_GE(secure.fd, 0);
  EXPECT_NE(fdinfo(secure.fd).find("name:\tvekar:kalt,secure-sp-tz\n"), std::string::npos);
  EXPECT_EQ(vekar_sync_start(shared.fd), 0);
  memset(shared.data, 0x5A, shared.size);
  EXPECT_EQ(vekar_sync_end(shared.fd), 0);
  // 0xFF sets bits beyond the read, write and end flags the kernel accepts.
  struct dma_buf_sync bad = {0xFF};
  EXPECT_EQ(ioctl(shared.fd, DMA_BUF_IOCTL_SYNC, &bad), -1);
  EXPECT_EQ(errno, EINVAL);  // the kernel's refusal
  // Searching with the leading newline skips the "name:" inside "exp_name:", and the + 1 drops
  // that newline. Without a match, npos + 1 wraps to 0 and the whole text is printed.
  printf("real heap: %d-byte buffer from /dev/dma_heap/system,%s", static_cast<int>(shared.size),
         info.substr(info.find("\nname:") + 1).c_str());
}

TEST(KernelDmaBuf, LockedAndSentByReferenceInAModifiedMessage) {
  SKIP_WITHOUT_NODES();
  Buffer buf(16384, 0);
  ASSERT_NE(buf.data, nullptr);
  // The same app may lock the buffer again, but a second app gets -EBUSY while the lock stands.
  // The lock is not counted: the single unlock at the end undoes both calls, and the next one is
  // refused.
  ASSERT_EQ(vekar_lock_ion_buffer("sp_echo", buf.fd), 0);
  EXPECT_EQ(vekar_lock_ion_buffer("sp_echo", buf.fd), 0);
  EXPECT_EQ(vekar_lock_ion_buffer("sp_nvm", buf.fd), -EBUSY);
  // Declared after buf and so destroyed before it: the client is unregistered before the buffer is
  // freed.
  Client echo("sp_echo");
  ASSERT_NE(echo.get(), nullptr);
  struct {
    uint32_t cmd;
    uint32_t len;
    uint64_t addr;
  } req = {0x1234, buf.size, reinterpret_cast<uintptr_t>(buf.data)};
  uint8_t resp[64] = {};
  // Each entry pairs a descriptor with the byte offset of its address in the request. Here cmd
  // takes bytes 0 to 3, len 4 to 7 and addr 8 to 15, hence 8. Unused entries carry descriptor -1.
  vekar_dma_info_table table = {{{buf.fd, 8}, {-1, 0}, {-1, 0}, {-1, 0}}};
  EXPECT_EQ(vekar_client_send_modified_command(echo.get(), &req, sizeof(req), resp, sizeof(resp), &table, 2000),
            static_cast<int>(sizeof(req)));
  EXPECT_EQ(memcmp(resp, &req, sizeof(req)), 0);
  // The driver refuses what the kernel's descriptors say it must.
  Buffer secure(4096, 1);
  vekar_dma_info_table not_shared = {{{secure.fd, 8}, {-1, 0}, {-1, 0}, {-1, 0}}};
  EXPECT_EQ(vekar_client_send_modified_command(echo.get(), &req, sizeof(req), resp, sizeof(resp), &not_shared, 2000),
            -EACCES);
  // An open file that is no DMA buffer gives -EINVAL, while a number with no open file, as 999
  // below, gives -EBADF.
  const int pipe_fd = open("/proc/self/status", O_RDONLY);
  vekar_dma_info_table no_buffer = {{{pipe_fd, 8}, {-1, 0}, {-1, 0}, {-1, 0}}};
  EXPECT_EQ(vekar_client_send_modified_command(echo.get(), &req, sizeof(req), resp, sizeof(resp), &no_buffer, 2000),
            -EINVAL);
  close(pipe_fd);
  vekar_dma_info_table closed = {{{999, 8}, {-1, 0}, {-1, 0}, {-1, 0}}};
  EXPECT_EQ(vekar_client_send_modified_command(echo.get(), &req, sizeof(req), resp, sizeof(resp), &closed, 2000),
            -EBADF);
  EXPECT_EQ(vekar_unlock_ion_buffer("sp_echo", buf.fd), 0);
  EXPECT_EQ(vekar_unlock_ion_buffer("sp_echo", buf.fd), -EINVAL);
}

// Computes the expected value with OpenSSL, independently of the SP. The key must be 16 bytes,
// which the caller asserts.
std::array<uint8_t, 16> cmac(const std::vector<uint8_t>& key, const uint8_t* data, size_t size) {
  std::array<uint8_t, 16> out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's CMAC takes the CBC name of the cipher. The parameter only points at this array, so
  // it must live until EVP_MAC_init returns.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data, size);
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

uint32_t status_of(vekar_client* c, const void* req, uint32_t size, const vekar_dma_info_table* table) {
  uint32_t status = 0;
  const int rc = table != nullptr
                     ? vekar_client_send_modified_command(c, req, size, &status, sizeof(status), table, 2000)
                     : vekar_client_send_message_sync(c, req, size, &status, sizeof(status), 2000);
  // Only a full 4-byte reply counts as a status. The substitute also fails the masked comparisons,
  // as its low half is 0xFFFF and not 0x14D8.
  return rc == 4 ? status : 0xFFFFFFFFu;
}

// The hash segment (program-header type 0, flags 0x02000000) of a signed
// 32-bit ELF image: the one kind of segment the IAR service calculates a
// CMAC of.
std::vector<uint8_t> signed_hash_segment(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> elf((std::istreambuf_iterator<char>(f)), {});
  // A read past the end yields 0, so a program header beyond the file shows flags 0 and is
  // skipped.
  auto u32 = [&elf](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= elf.size()) memcpy(&v, elf.data() + at, 4);
    return v;
  };
  if (elf.size() < 52) return {};
  const uint32_t phoff = u32(0x1C);
  // The count is a 16-bit field, and the mask drops the field after it: 0x00280003 gives 3.
  const uint32_t phnum = u32(0x2C) & 0xFFFF;
  for (uint32_t i = 0; i < phnum; ++i) {
    // Program headers of a 32-bit ELF are 32 bytes each: with phoff 52, entry 2 starts at 116 and
    // its flags are at 140.
    const size_t ph = phoff + 32u * i;
    if (u32(ph) != 0 || u32(ph + 24) != 0x02000000u) continue;
    const uint32_t offset = u32(ph + 4), size = u32(ph + 16);
    // The sum is taken in size_t so that two large 32-bit values do not wrap and pass the check. A
    // first match with bad bounds ends the search.
    if (size == 0 || offset + static_cast<size_t>(size) > elf.size()) return {};
    return std::vector<uint8_t>(elf.begin() + offset, elf.begin() + offset + size);
  }
  return {};
}

// The IAR service reads a segment from the kernel buffer and writes its
// CMAC into it: what it wrote is what this process reads back.
TEST(KernelDmaBuf, TheSpWritesIntoTheKernelBuffer) {
  SKIP_WITHOUT_NODES();
  std::ifstream key_file("/.vekar-emu/sp/device_key", std::ios::binary);
  std::vector<uint8_t> key((std::istreambuf_iterator<char>(key_file)), {});
  ASSERT_EQ(key.size(), 16u);
  constexpr uint32_t kSize = 0x16000;
  Buffer buf(kSize, 0);
  ASSERT_NE(buf.data, nullptr);
  Client nvm("sp_nvm");
  ASSERT_NE(nvm.get(), nullptr);
  const uint32_t init = 0x49415249;
  const uint32_t first = status_of(nvm.get(), &init, 4, nullptr);
  ASSERT_TRUE(first == 0x14D8 || first == 0x14E1) << std::hex << first;  // 0x14E1: INIT done already
  ASSERT_EQ(vekar_lock_ion_buffer("sp_nvm", buf.fd), 0);
  uint32_t set_buf[4] = {0x49415242, 0, 0, kSize};
  const uint64_t addr = reinterpret_cast<uintptr_t>(buf.data);
  // The address fills words 1 and 2, from byte 4, which is the offset the table gives. It is
  // copied because that place is not aligned for a 64-bit store.
  memcpy(&set_buf[1], &addr, sizeof(addr));
  vekar_dma_info_table table = {{{buf.fd, 4}, {-1, 0}, {-1, 0}, {-1, 0}}};
  ASSERT_EQ(status_of(nvm.get(), set_buf, sizeof(set_buf), &table) & 0xFFFF, 0x14D8u);
  ASSERT_EQ(vekar_sync_start(buf.fd), 0);
  memset(buf.data, 0, kSize);
  const std::vector<uint8_t> segment = signed_hash_segment("/vendor/firmware_mnt/image/sampleapp1.sig");
  ASSERT_FALSE(segment.empty());
  // The segment starts at byte 52 and its 16-byte CMAC follows directly: a segment of 1000 bytes
  // puts the CMAC at 1052 to 1067.
  ASSERT_LT(52 + segment.size() + 16, kSize);
  const uint32_t header[3] = {0x49415200, 1, static_cast<uint32_t>(segment.size())};
  memcpy(buf.data, header, sizeof(header));
  memcpy(buf.data + 52, segment.data(), segment.size());
  // Filler that differs from the zeroed buffer, so a match below needs the SP to have written
  // here.
  memset(buf.data + 52 + segment.size(), 0xEE, 16);
  // CPU access ends before the command that makes the SP use the buffer, and a new sync starts
  // before its result is read.
  ASSERT_EQ(vekar_sync_end(buf.fd), 0);
  const uint32_t calc = 0x49415243;
  ASSERT_EQ(status_of(nvm.get(), &calc, 4, nullptr) & 0xFFFF, 0x14D8u);
  ASSERT_EQ(vekar_sync_start(buf.fd), 0);
  const auto expected = cmac(key, segment.data(), segment.size());
  EXPECT_EQ(memcmp(buf.data + 52 + segment.size(), expected.data(), 16), 0);
  ASSERT_EQ(vekar_sync_end(buf.fd), 0);
  EXPECT_EQ(vekar_unlock_ion_buffer("sp_nvm", buf.fd), 0);
}

}  // namespace
