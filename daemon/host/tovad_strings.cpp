// tovad_strings.cpp: the host's string lists, each walked through a cursor of its own.
#include "tovad_strings.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <new>
#include <string>

// The executor walks two lists at once and relies on each keeping its own
// place, so the cursor lives in the list and never in the module.  A deque
// keeps every string where it is while more are added, so a pointer once
// handed out stays good until the list is freed.
struct tovad_strings {
    std::deque<std::string> items;
    std::size_t cursor = 0;
};

extern "C" {

tovad_strings_t *tovad_strings_create(void)
{
    try {
        return std::make_unique<tovad_strings>().release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int tovad_strings_add(tovad_strings_t *list, const char *string)
{
    if (list == nullptr || string == nullptr)
        return EINVAL;
    try {
        list->items.emplace_back(string);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

void tovad_strings_free(tovad_strings_t *list)
{
    std::unique_ptr<tovad_strings> owned(list);
}

int tovad_strings_count(tovad_strings_t *list)
{
    if (list == nullptr)
        return 0;
    return static_cast<int>(list->items.size());
}

const char *tovad_strings_first(tovad_strings_t *list)
{
    if (list == nullptr)
        return nullptr;
    list->cursor = 0;
    if (list->items.empty())
        return nullptr;
    return list->items.front().c_str();
}

const char *tovad_strings_next(tovad_strings_t *list)
{
    if (list == nullptr || list->cursor >= list->items.size())
        return nullptr;
    if (++list->cursor >= list->items.size())
        return nullptr;
    return list->items[list->cursor].c_str();
}

}  // extern "C"
