// "vekarctl iar" on the IAR database itself: the records stored for one
// image, storing a record by hand, the state file, the generations and the
// database's own upkeep.
#include <stdio.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "iar_activation.h"
#include "vekar.h"

namespace {

using vekarctl::put;

// A SHA-256 digest in bytes. It sizes the read buffer of iar record and is both length bounds for
// iar store-hash, which therefore needs 64 hex digits.
constexpr size_t kHashSize = 32;

// One record of the image: its bytes in hex, or "" when it cannot be read
// (the reason in *err).
std::string record_hex(int32_t got, const uint8_t* buf, int* err) {
  // *err is written only here, so the caller has to set it to 0 beforehand. A result of 0 is not
  // an error: it gives "" with *err still 0.
  if (got < 0) {
    *err = got;
    return "";
  }
  // got is the byte count the library call returned, so a record shorter than its buffer gives
  // only the bytes that were read.
  return vekarctl::hex_of(buf, static_cast<size_t>(got));
}

// iar record NAME
int record(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  const char* name = args[0].c_str();
  uint8_t cmac[VEKAR_CMAC_SIZE];
  uint8_t hash[kHashSize];
  // iar_db_get_image_hash_seg gets no buffer length, so the room has to be right here. iar
  // store-hash-seg uses the same constant as its upper bound.
  std::vector<uint8_t> seg(IAR_SEG_BUF_SIZE);
  // Each lookup has its own error, and 0 means that record was read, so one missing record does
  // not hide the other two.
  int cmac_err = 0, hash_err = 0, seg_err = 0;
  const std::string cmac_hex = record_hex(iar_db_get_image_cmac(name, cmac, sizeof(cmac)), cmac, &cmac_err);
  const std::string hash_hex = record_hex(iar_db_get_image_hash(name, hash, sizeof(hash)), hash, &hash_err);
  const int32_t seg_size = iar_db_get_image_hash_seg(name, seg.data());
  if (seg_size < 0) seg_err = seg_size;
  put("image", args[0]);
  put("cmac", cmac_hex);
  put("hash", hash_hex);
  // A failed lookup and an empty segment both show as 0 in this value; only the text line below
  // tells them apart, as "none" or "0 bytes".
  put("hash_segment_size", seg_size > 0 ? seg_size : 0);
  // The command fails only when all three lookups fail, and then reports the CMAC's error for them
  // all. With no CMAC but a 32-byte hash it still succeeds, printing "CMAC none" and the 64
  // digits.
  if (cmac_err != 0 && hash_err != 0 && seg_err != 0) {
    return vekarctl::fail("iar record " + args[0], "iar_db_get_image_cmac", cmac_err);
  }
  // The string built from seg_size is a temporary that lives until this whole call ends, so its
  // c_str() stays valid while say formats it.
  vekarctl::say("%s: CMAC %s, hash %s, hash segment %s\n", name, cmac_err ? "none" : cmac_hex.c_str(),
                hash_err ? "none" : hash_hex.c_str(),
                seg_err ? "none" : (std::to_string(seg_size) + " bytes").c_str());
  return vekarctl::kOk;
}

int maintain(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const int rc = iar_maintain_database_sanity();
  if (rc != 0) {
    return vekarctl::fail_unless_activated("iar maintain", "iar_maintain_database_sanity", rc,
                                           "the database is kept up only once it is");
  }
  vekarctl::say("IAR database checked\n");
  return vekarctl::kOk;
}

// iar store-cmac NAME HEX, iar store-hash NAME HEX [--current],
// iar store-hash-seg NAME HEX
int store_cmac(const std::vector<std::string>& args) {
  std::vector<uint8_t> cmac;
  // The count is tested first, and || stops there, so args[1] is not read when it is missing.
  // Equal lower and upper bounds leave one accepted length.
  if (args.size() != 2 || !vekarctl::hex_arg(args[1], VEKAR_CMAC_SIZE, VEKAR_CMAC_SIZE, &cmac)) {
    return vekarctl::kUsageError;
  }
  const int rc = iar_db_store_image_cmac(args[0].c_str(), cmac.data(), cmac.size());
  // Put before rc is tested, so the image is recorded for a failed store as well.
  put("image", args[0]);
  if (rc != 0) return vekarctl::fail("iar store-cmac " + args[0], "iar_db_store_image_cmac", rc);
  vekarctl::say("CMAC of %s stored\n", args[0].c_str());
  return vekarctl::kOk;
}

int store_hash(const std::vector<std::string>& args) {
  // The flag is taken out of a copy because args is const. What remains must be just NAME and HEX,
  // so --current does not count towards the two.
  std::vector<std::string> rest = args;
  const bool current = vekarctl::take_flag(&rest, "--current");
  std::vector<uint8_t> hash;
  if (rest.size() != 2 || !vekarctl::hex_arg(rest[1], kHashSize, kHashSize, &hash)) return vekarctl::kUsageError;
  // Without --current the last argument is false and the hash is stored as pending.
  const int rc = iar_db_store_image_hash(rest[0].c_str(), hash.data(), hash.size(), current);
  put("image", rest[0]);
  put("current", current);
  if (rc != 0) return vekarctl::fail("iar store-hash " + rest[0], "iar_db_store_image_hash", rc);
  vekarctl::say("%s hash of %s stored\n", current ? "current" : "pending", rest[0].c_str());
  return vekarctl::kOk;
}

int store_hash_seg(const std::vector<std::string>& args) {
  std::vector<uint8_t> seg;
  // Unlike the CMAC and the hash, a segment has no fixed length: 1 byte up to IAR_SEG_BUF_SIZE,
  // the size of the buffer iar record reads it back into.
  if (args.size() != 2 || !vekarctl::hex_arg(args[1], 1, IAR_SEG_BUF_SIZE, &seg)) return vekarctl::kUsageError;
  const int rc = iar_db_store_image_hash_seg(args[0].c_str(), seg.data(), seg.size());
  put("image", args[0]);
  if (rc != 0) return vekarctl::fail("iar store-hash-seg " + args[0], "iar_db_store_image_hash_seg", rc);
  vekarctl::say("hash segment of %s stored (%zu bytes)\n", args[0].c_str(), seg.size());
  return vekarctl::kOk;
}

// iar set-state N: this side's state file only (the SP keeps its own).
int set_state(const std::vector<std::string>& args) {
  int32_t state = 0;
  if (args.size() != 1 || !vekarctl::i32_arg(args[0], &state)) return vekarctl::kUsageError;
  // The number goes to the library as parsed; no list of known states is checked here.
  const int rc = iar_db_set_iar_state(state);
  put("state", state);
  if (rc != 0) return vekarctl::fail("iar set-state", "iar_db_set_iar_state", rc);
  vekarctl::say("IAR state file set to %d\n", state);
  return vekarctl::kOk;
}

// The library call takes no image name, so a single image cannot be switched from here.
int switch_new(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const int rc = iar_db_switch_new_to_current();
  if (rc != 0) return vekarctl::fail("iar switch-new", "iar_db_switch_new_to_current", rc);
  vekarctl::say("pending records made current\n");
  return vekarctl::kOk;
}

int copy_db(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const int rc = iar_db_copy_iar_db();
  if (rc != 0) return vekarctl::fail("iar copy-db", "iar_db_copy_iar_db", rc);
  vekarctl::say("UEFI image records moved to the KIV NVM database\n");
  return vekarctl::kOk;
}

// iar check-file PATH SIZE
int check_file(const std::vector<std::string>& args) {
  // SIZE is a 32-bit value, so a file of 4 GiB or more cannot be described to this check.
  uint32_t size = 0;
  if (args.size() != 2 || !vekarctl::u32_arg(args[1], &size)) return vekarctl::kUsageError;
  const int rc = iar_db_check_file_sanity(args[0].c_str(), size);
  put("path", args[0]);
  put("size", size);
  if (rc != 0) return vekarctl::fail("iar check-file " + args[0], "iar_db_check_file_sanity", rc);
  vekarctl::say("%s is a regular file of %u bytes\n", args[0].c_str(), size);
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

// The trailing true in each entry is the offline member: main runs these commands without first
// looking for the SP's device nodes. A command added here that talks to the SP must leave it out.
std::vector<Command> iar_db_commands() {
  return {
      {"iar record", "NAME",
       "print the CMAC, hash and hash-segment size the IAR database holds for image NAME (exit "
       "status 1 when it holds none of them)",
       "image; cmac (hex, \"\" when none); hash (hex, \"\" when none); hash_segment_size (0: none)", record, true},
      {"iar maintain", "",
       "rebuild a missing or damaged firmware hash from the firmware copy and remove stale temporary files",
       "", maintain, true},
      {"iar store-cmac", "NAME HEX", "store the 16-byte CMAC HEX as image NAME's record", "image",
       store_cmac, true},
      {"iar store-hash", "NAME HEX [--current]",
       "store the 32-byte SHA-256 HEX as image NAME's pending hash (its current one with --current)",
       "image; current (boolean)", store_hash, true},
      {"iar store-hash-seg", "NAME HEX", "store HEX as image NAME's hash segment", "image",
       store_hash_seg, true},
      {"iar set-state", "N", "write N into this side's IAR state file (the SP keeps its own state)",
       "state", set_state, true},
      {"iar switch-new", "", "make every pending record of the persist database current", "",
       switch_new, true},
      {"iar copy-db", "", "move the UEFI images' records into the KIV NVM database", "", copy_db, true},
      {"iar check-file", "PATH SIZE",
       "check that PATH is a regular file (not a link) of exactly SIZE bytes, as the database does",
       "path; size", check_file, true},
  };
}

}  // namespace vekarctl
