// scripted_device.h: a scripted double of the pool library's three device calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scripted_device
{

// What the next calls answer; reset() clears it all.
void reset();
void set_devid(std::optional<std::string> devid);
void set_physical(std::optional<std::string> physical);
void set_underlying(const std::string &devnode, const std::string &path);

// Device nodes tova_get_underlying_path was asked about ("(null)" for a null node).
std::vector<std::string> underlying_queries();

}  // namespace scripted_device
