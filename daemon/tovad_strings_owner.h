/* tovad_strings_owner.h: the owner of a string list, for the C++ around tovad_strings.h. */
#ifndef TOVAD_STRINGS_OWNER_H
#define TOVAD_STRINGS_OWNER_H

#include <memory>
#include <string>
#include <vector>

#include "tovad_strings.h"

namespace tova
{

struct strings_deleter {
    void operator()(tovad_strings_t *list) const noexcept { tovad_strings_free(list); }
};
using unique_strings = std::unique_ptr<tovad_strings_t, strings_deleter>;

/* A list of copies of `items`, in their order; an empty owner when out of memory. */
inline unique_strings make_strings(const std::vector<std::string> &items)
{
    unique_strings list(tovad_strings_create());
    if (!list)
        return list;
    for (const auto &item : items)
        if (tovad_strings_add(list.get(), item.c_str()) != 0)
            return {};
    return list;
}

}  // namespace tova

#endif
