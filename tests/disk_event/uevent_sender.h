// uevent_sender.h: sends device events on the udev netlink group, as the udev daemon does, so
// that a real libudev monitor in the same network namespace receives them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace uevent_sender
{

// Hash libudev's kernel-side filter compares subsystem and device type with (MurmurHash2, seed 0).
uint32_t murmur_hash2(const std::string &text);

struct Event {
    std::vector<std::pair<std::string, std::string>> properties;  // in the order they are sent

    // Properties the receiver needs: ACTION, DEVPATH, SUBSYSTEM, DEVTYPE, DEVNAME, SEQNUM.
    static Event block(const std::string &action, const std::string &name,
                       const std::string &devtype, unsigned long long seqnum);
    Event &set(const std::string &key, const std::string &value);
    std::string get(const std::string &key) const;
};

// The datagram: "libudev" header with magic and filter hashes, then KEY=value\0 pairs.
std::vector<char> encode(const Event &event);

class Sender
{
   public:
    Sender();  // throws std::system_error when the socket cannot be made
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    void send(const Event &event);  // throws std::system_error

   private:
    int fd_ = -1;
};

}  // namespace uevent_sender
