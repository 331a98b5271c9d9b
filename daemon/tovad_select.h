/* tovad_select.h: which event scripts an event selects: those whose names begin with its
 * class, its subclass or "all", followed by something other than a letter.  The executor runs
 * by it and tovactl explains with it. */
#ifndef TOVAD_SELECT_H
#define TOVAD_SELECT_H

#include <cctype>
#include <string_view>

namespace tovad_select
{

inline bool matches(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return false;
    // The byte after the prefix may be anything a file name holds; isalpha
    // takes it only as an unsigned char (or EOF).
    unsigned char next = name.size() > prefix.size() ? name[prefix.size()] : '\0';
    return std::isalpha(next) == 0;
}

/* The prefixes in the order they are tried, ended by a null: the class, the subclass (none
 * when null) and "all". */
inline void prefixes(const char *event_class, const char *subclass, const char *(&out)[4])
{
    int count = 0;
    if (event_class != nullptr)
        out[count++] = event_class;
    if (subclass != nullptr)
        out[count++] = subclass;
    out[count++] = "all";
    out[count] = nullptr;
}

/* How many times the executor runs the script of that name for the event. */
inline int count(const char *event_class, const char *subclass, std::string_view name)
{
    const char *list[4] = {};
    prefixes(event_class, subclass, list);
    int runs = 0;
    for (const char **prefix = list; *prefix != nullptr; ++prefix)
        runs += matches(name, *prefix) ? 1 : 0;
    return runs;
}

}  // namespace tovad_select

#endif
