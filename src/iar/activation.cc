// IAR activation: the inventory of every image into the shared buffer and the
// database, then INIT, SET_BUF, CALC_CMAC, the CMACs into the database,
// ACTIVATE, the activated state and the move of the UEFI records to their
// read location.
//
// Everything that can fail without the SP and writes nothing is done before
// INIT: the app list, the whole inventory (every file present, readable and a
// well-formed image, every name usable, every hash computed) and the room the
// rest of the run needs on the database partitions. The records and copies
// are written only once the SP has taken INIT and the buffer, so that a run
// the SP refuses leaves the database as it was. A run that got past INIT and did not end
// (killed, power lost, a failure after INIT) leaves this side's state at 0 or
// 1 with the SP's at 1 (or, after ACTIVATE, at 3); the next activation asks
// the SP for its state and finishes from there instead of refusing, so that
// no such state is without a way out.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "common/heap_block.h"
#include "common/log.h"
#include "iar/activation_cmds.h"
#include "iar/iar_protocol.h"
#include "iar/inventory.h"
#include "iar/shared_buf.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/db_room.h"
#include "services/dma_buffer_owner.h"
#include "vekar/vekar_dma.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_types.h"

namespace vekar {
namespace {

constexpr const char kRoutine[] = "iar_activate_ex";

// Activation's buffers: the work and segment buffers of the inventory and the
// buffer shared with the SP.
// The shared buffer's owner releases it on every exit, ending CPU access that
// is still open first, so that starts and ends stay paired.
struct activation_buffers {
  heap_block work;
  heap_block seg;
  dma_buffer shared;
};

// Where a run starts on this side.
enum class start_point {
  fresh,   // this side at IAR_STATE_DISABLED: INIT first
  resume,  // this side at IAR_STATE_INITIALIZED: an earlier run got past INIT
};

// What the SP side needs after the inventory.
struct sp_progress {
  bool record_initialized = true;  // this side's state is to become 1
  bool sp_activated = false;       // the SP took ACTIVATE already: not sent again
};

// The app list is either wholly given or wholly absent, and every path exists.
int check_app_list(const char** paths, const char** names, uint32_t count) {
  const bool given = count != 0 && paths != nullptr && names != nullptr;
  const bool absent = count == 0 && paths == nullptr && names == nullptr;
  if (!given && !absent) {
    LOGE_AS(kRoutine, "Invalid apps param");
    return -EINVAL;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) {
      LOGE_AS(kRoutine, "NULL file_name [i = %d]", static_cast<int>(i));
      return -EINVAL;
    }
    struct stat st;
    if (stat(paths[i], &st) != 0) {
      LOGE_AS(kRoutine, "file %s does not exist, exiting IAR activation", paths[i]);
      return -ENOENT;
    }
  }
  return 0;
}

// Activation starts from IAR_STATE_DISABLED (an unreadable state is reset to
// it first) or resumes from IAR_STATE_INITIALIZED; any other state is refused.
int read_start_point(start_point* start) {
  int32_t state = IAR_STATE_DISABLED;
  if (iar_db_get_iar_state(&state) != 0) {
    LOGE_AS(kRoutine, "Can't get iar_state, set to default");
    if (iar_db_set_iar_state(IAR_STATE_DISABLED) != 0) {
      LOGE_AS(kRoutine, "failed setting iar_state");
      return -EFAULT;
    }
    state = IAR_STATE_DISABLED;
  }
  if (state == IAR_STATE_DISABLED) {
    *start = start_point::fresh;
    return 0;
  }
  if (state == IAR_STATE_INITIALIZED) {
    *start = start_point::resume;
    return 0;
  }
  LOGE_AS(kRoutine, "invalid iar_state [%d]", state);
  return -EINVAL;
}

int allocate_buffers(activation_buffers& b) {
  b.work = heap_block::zeroed(IAR_WORK_BUF_SIZE);
  if (!b.work.ok()) {
    LOGE_AS(kRoutine, "malloc() buf failed");
    return -ENOMEM;
  }
  b.seg = heap_block::zeroed(IAR_SEG_BUF_SIZE);
  if (!b.seg.ok()) {
    LOGE_AS(kRoutine, "malloc() seg failed");
    return -ENOMEM;
  }
  b.shared = dma_buffer::allocate(IAR_SHARED_BUF_SIZE);
  if (!b.shared.ok()) {
    LOGE_AS(kRoutine, "ion malloc failure.\n");
    return -ENOMEM;
  }
  LOGD_AS(kRoutine, "vekar_ion_alloc ok.\n");
  int ret = b.shared.begin_cpu_access();
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_start failure. \n");
    return ret;
  }
  memset(b.shared.data(), 0, IAR_SHARED_BUF_SIZE);
  return 0;
}

// The five inventory phases, in the order of the segments in the buffer.
int run_inventory(activation_buffers& b, iar_inventory& inv, const char** paths, const char** names,
                  uint32_t count) {
  inv.work = b.work.get();
  inv.seg = b.seg.get();
  inv.shared = b.shared.as<iar_shared_buf>();
  int ret = calc_and_store_fw_info(inv);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle fw iar info");
    return ret;
  }
  packed_image keym;
  ret = calc_and_store_gex_uefi_apps_info(inv, &keym);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle UEFI gex apps iar info");
    return ret;
  }
  ret = calc_and_store_3rd_party_uefi_apps_info(inv, keym);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle UEFI 3rd party apps iar info");
    return ret;
  }
  ret = calc_and_store_gex_non_uefi_apps_info(inv);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle non-UEFI gex apps iar info");
    return ret;
  }
  if (count != 0) {
    ret = calc_and_store_3rd_party_apps_info(inv, paths, names, count);
    if (ret != 0) {
      LOGE_AS(kRoutine, "failed to handle 3rd party apps iar info");
      return ret;
    }
  }
  for (int i = 0; i < IAR_MAX_SEGMENTS; ++i) {
    if (g_image_names[i][0] != '\0') LOGD_AS(kRoutine, "image name[%d] [%s]", i, g_image_names[i]);
  }
  return 0;
}

// What the run is to write once the SP has taken INIT.
activation_writes writes_of(const iar_inventory& inv) {
  activation_writes w;
  w.cmacs = g_num_of_image;
  for (size_t i = 0; i < inv.record_count; ++i) {
    const inventory_record& rec = inv.records[i];
    if (rec.files == inventory_record::copy::firmware) {
      w.fw_name = rec.name;
      continue;
    }
    ++w.hashes;
    if (rec.files == inventory_record::copy::app) w.app_copy = rec.path;
  }
  return w;
}

// INIT. A refusal from an SP that already holds INIT (an earlier run took it
// and ended before recording it) is resumed from; any other refusal ends the
// run with the SP's status.
int open_with_init(sp_progress* progress) {
  const int ret = iar_initialize_cmd();
  if (ret <= 0) return ret;
  uint32_t sp_state = 0;
  if (query_sp_iar_state(&sp_state) != 0 || sp_state != IAR_STATE_INITIALIZED) return ret;
  LOGI_AS(kRoutine, "resuming activation: iar_state [%d], SP iar_state [%u]", IAR_STATE_DISABLED, sp_state);
  progress->record_initialized = true;
  return 0;
}

// This side at IAR_STATE_INITIALIZED: the SP's own state says where the
// earlier run ended. 1: after INIT; 3: after ACTIVATE; 0: the SP holds no
// INIT, so the run starts with it.
int resume_from_sp_state(sp_progress* progress) {
  uint32_t sp_state = 0;
  if (int ret = query_sp_iar_state(&sp_state); ret != 0) {
    LOGE_AS(kRoutine, "can't get SP iar_state to resume activation, ret [%d]", ret);
    return ret;
  }
  if (sp_state == IAR_STATE_DISABLED) return open_with_init(progress);
  if (sp_state != IAR_STATE_INITIALIZED && sp_state != IAR_STATE_ACTIVATED) {
    LOGE_AS(kRoutine, "invalid iar_state [%d], SP iar_state [%u]", IAR_STATE_INITIALIZED, sp_state);
    return -EINVAL;
  }
  LOGI_AS(kRoutine, "resuming activation: iar_state [%d], SP iar_state [%u]", IAR_STATE_INITIALIZED, sp_state);
  progress->record_initialized = false;
  progress->sp_activated = sp_state == IAR_STATE_ACTIVATED;
  return 0;
}

int record_initialized(const sp_progress& progress) {
  if (!progress.record_initialized) return 0;
  const int ret = iar_db_set_iar_state(IAR_STATE_INITIALIZED);
  if (ret != 0) LOGE_AS(kRoutine, "failed setting iar_state");
  return ret;
}

// The SP side up to a buffer it holds, and the records: INIT (or where an
// earlier run ended), SET_BUF, then this side's state 1 and the inventory's
// records (into the caller's batch). State 1 is only a hint for the next run
// (an SP that holds INIT is found and resumed from without it), so it need
// not be on the device before SET_BUF; a refused SET_BUF still records it.
int open_sp_side_and_store(start_point start, dma_buffer& shared, const iar_inventory& inv, sp_progress* progress) {
  int ret = start == start_point::fresh ? open_with_init(progress) : resume_from_sp_state(progress);
  if (ret != 0) return ret;
  ret = iar_set_buffer_cmd(shared.data(), shared.fd());
  if (ret != 0) {
    record_initialized(*progress);
    return ret;
  }
  if ((ret = record_initialized(*progress)) != 0) return ret;
  return store_inventory_records(inv);
}

// Access changes hands three times: to the SP for CALC_CMAC, back to read the
// CMACs into the database, and to the SP again.
int calc_and_store_cmacs(dma_buffer& shared) {
  int ret = shared.end_cpu_access();
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_end failed. \n");
    return ret;
  }
  ret = iar_calc_cmac_cmd();
  if (ret != 0) return ret;
  ret = shared.begin_cpu_access();
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_start 2 failed. \n");
    return ret;
  }
  ret = iar_read_cmac_from_shared_buf(shared.as<iar_shared_buf>());
  if (ret < 0) {
    LOGE_AS(kRoutine, "Failed reading cmacs from shared buf and storing them in IAR-DB. ret [%d]", ret);
    return ret;
  }
  ret = shared.end_cpu_access();
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_end 2 failed. \n");
    return ret;
  }
  return 0;
}

// ACTIVATE (unless the SP took it in an earlier run), this side's state 3
// and the move of the UEFI records.
int finish_activation(const sp_progress& progress) {
  if (!progress.sp_activated) {
    if (int ret = iar_active_cmd(); ret != 0) return ret;
  }
  // State 3 and the copies of the move are made durable together (the move
  // commits them before it removes anything); state 3 first, as ever.
  db_write_batch batch(kRoutine);
  if (int ret = iar_db_set_iar_state(IAR_STATE_ACTIVATED); ret != 0) {
    LOGE_AS(kRoutine, "failed setting iar_state");
    return ret;
  }
  if (int ret = iar_db_copy_iar_db(); ret < 0) return ret;
  if (int ret = batch.commit(); ret != 0) {
    LOGE_AS(kRoutine, "failed setting iar_state");
    return ret;
  }
  return 0;
}

// From the allocations on; every exit releases what was allocated.
int activate(start_point start, const char** paths, const char** names, uint32_t count) {
  activation_buffers buffers;
  if (int ret = allocate_buffers(buffers); ret != 0) return ret;
  iar_inventory inv;
  if (int ret = run_inventory(buffers, inv, paths, names, count); ret != 0) return ret;
  if (int ret = check_db_room_for_activation(writes_of(inv), kRoutine); ret != 0) return ret;
  sp_progress progress;
  {
    // State 1, the inventory's records and the CMACs are made durable
    // together once the CMACs are in (on a failure, what was written so
    // far): one flush of each file system, their renames in that order, the
    // flush of the directories left to the commit of state 3 and the move,
    // which makes them durable before its own renames, or to the end of the
    // run.
    db_write_batch batch(kRoutine);
    int ret = open_sp_side_and_store(start, buffers.shared, inv, &progress);
    if (ret == 0) ret = calc_and_store_cmacs(buffers.shared);
    const int committed = batch.commit_leaving_directories();
    if (ret != 0) return ret;
    if (committed != 0) {
      LOGE_AS(kRoutine, "failed storing records, ret [%d]", committed);
      return committed;
    }
  }
  if (int ret = finish_activation(progress); ret != 0) return ret;
  LOGD_AS(kRoutine, "===== IAR Activation sequence -end- ====");
  return 0;
}

// A run, and on every exit the flush of the directories it left unflushed
// (nothing, after a run that ended: later flushes covered them).
int activate_and_flush(start_point start, const char** paths, const char** names, uint32_t count) {
  const int ret = activate(start, paths, names, count);
  const int flushed = flush_db_directories(kRoutine);
  return ret != 0 ? ret : flushed;
}

}  // namespace
}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int iar_activate_ex(const char** paths, const char** names, uint32_t count) {
  LOGD_AS(kRoutine, "===== IAR Activation sequence -start- ==== ");
  if (int ret = check_app_list(paths, names, count); ret != 0) return ret;
  start_point start = start_point::fresh;
  if (int ret = read_start_point(&start); ret != 0) return ret;
  iar_clear_image_names();
  return activate_and_flush(start, paths, names, count);
}

extern "C" VEKAR_EXPORT int iar_activate(void) { return iar_activate_ex(nullptr, nullptr, 0); }
