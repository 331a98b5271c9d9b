/* nvlist_json.h: conversion between name-value lists and JSON text. */
#ifndef TOVA_NVLIST_JSON_H
#define TOVA_NVLIST_JSON_H

#include <string>
#include <string_view>

#include "nvlist.h"

/*
 * JSON object text of `list`, members in list order: strings as strings, uint64 as numbers,
 * booleans as true, int64 arrays as arrays of numbers, nested lists as objects, list arrays
 * as arrays of objects. A list with duplicate names (no NV_UNIQUE_NAME) keeps the position of
 * the first and the value of the last. Bytes that are not UTF-8 become U+FFFD. `indent` < 0
 * gives one line. A null list gives "{}". Never throws except std::bad_alloc.
 */
std::string nvlist_to_json(nvlist_handle list, int indent = -1);

/*
 * Parses one JSON object into a new list with unique names (*out, which the caller frees).
 *   object                 -> nested list          true           -> boolean member
 *   string                 -> string               false          -> member left out
 *   integer 0..2^64-1      -> uint64               [] or [objects]-> list array
 *   [integers in int64]    -> int64 array
 * Anything else (floats, null, negative numbers outside integer arrays, integers beyond
 * their range, mixed or other arrays, strings or names holding NUL, nesting deeper than 64
 * levels, a top level that is not an object) is rejected: EINVAL, *out untouched, and
 * *error (when not null) says which member and why. ENOMEM when memory runs out.
 */
int nvlist_from_json(std::string_view text, nvlist_handle *out, std::string *error);

#endif
