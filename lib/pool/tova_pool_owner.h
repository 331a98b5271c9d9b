/* tova_pool_owner.h: the owner of a pool-library handle, for the C++ around tova_pool.h. */
#ifndef TOVA_POOL_OWNER_H
#define TOVA_POOL_OWNER_H

#include <memory>

#include "tova_pool.h"

namespace tova
{

struct pools_deleter {
    void operator()(libtova_handle_t *handle) const noexcept { libtova_fini(handle); }
};
using unique_pools = std::unique_ptr<libtova_handle_t, pools_deleter>;

}  // namespace tova

#endif
