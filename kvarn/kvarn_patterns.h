// kvarn_patterns.h: the patterns the tool hands the value parser for its ranged options.
#ifndef KVARN_PATTERNS_H
#define KVARN_PATTERNS_H

// One number as the value parser reads it: decimal, 0x hexadecimal or 0 octal, with an
// optional k/m/g/t suffix (a trailing "b" or "ib" is allowed, as in 4KB or 4KiB).
#define KVARN_NUMBER "[[:space:]]*[+-]?(0x[0-9a-f]+|0[0-7]*|[1-9][0-9]*)([kmgt](i?b)?)?"
inline constexpr const char *kvarn_single_pattern = "^" KVARN_NUMBER "$";
inline constexpr const char *kvarn_list_pattern = "^,*" KVARN_NUMBER "(,+" KVARN_NUMBER ")*,*$";
#undef KVARN_NUMBER

#endif
