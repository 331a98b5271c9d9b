/* nvlist_owner.h: the owner of a name-value list, for the C++ around nvlist.h. */
#ifndef NVLIST_OWNER_H
#define NVLIST_OWNER_H

#include <memory>

#include "nvlist.h"

namespace tova
{

struct nvlist_deleter {
    void operator()(nvlist_handle list) const noexcept { nvlist_free(list); }
};
using unique_nvlist = std::unique_ptr<struct nvlist, nvlist_deleter>;

/* A new empty list with unique names, or an empty owner when out of memory. */
inline unique_nvlist make_nvlist()
{
    nvlist_handle list = nullptr;
    if (nvlist_alloc(&list, NV_UNIQUE_NAME, 0) != 0)
        return {};
    return unique_nvlist(list);
}

}  // namespace tova

#endif
