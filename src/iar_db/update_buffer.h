// The buffer shared with the SP's IAR service that an image update check
// fills and keeps until the next check, when the new CMACs are read from it.
// One owner holds it; the exported g_update_shared_buf and g_update_buf_fd
// name it (null and -1 while there is none).
#pragma once

#include "iar/shared_buf.h"
#include "services/dma_buffer_owner.h"

namespace vekar {

// The kept buffer (empty before the first check and after a failed one).
dma_buffer& update_shared_buffer();

// Replaces the kept buffer (releasing the one before); an empty one leaves
// none. The exported names follow.
void keep_update_buffer(dma_buffer buffer);

// The kept buffer as the IAR service sees it, or null.
inline iar_shared_buf* update_buf() { return update_shared_buffer().as<iar_shared_buf>(); }

}  // namespace vekar
