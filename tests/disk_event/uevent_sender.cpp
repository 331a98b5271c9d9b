// uevent_sender.cpp: the udev daemon's side of the monitor protocol, for tests and benchmarks.
#include "uevent_sender.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace uevent_sender
{

namespace
{

// A group bitmask: 2 sets only bit 1, so the datagram goes only to sockets that joined that group.
constexpr uint32_t udev_group = 2;  // the kernel's own events go to group 1
constexpr uint32_t udev_magic = 0xfeedcafe;

// Eight prefix bytes then eight 32-bit words, so there is no padding and the size is 40 bytes;
// encode writes the magic and hashes in network order but the size and offset fields in host
// order.
struct header {
    char prefix[8];
    uint32_t magic;
    uint32_t header_size;
    uint32_t properties_off;
    uint32_t properties_len;
    uint32_t filter_subsystem_hash;
    uint32_t filter_devtype_hash;
    uint32_t filter_tag_bloom_hi;
    uint32_t filter_tag_bloom_lo;
};

}  // namespace

// Seed 0: h starts as the length, four-byte blocks are mixed in, then up to three tail bytes, then
// a final avalanche; the empty string stays 0 throughout, so it hashes to 0.
uint32_t murmur_hash2(const std::string &text)
{
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    auto len = static_cast<uint32_t>(text.size());
    uint32_t h = len;
    const auto *data = reinterpret_cast<const unsigned char *>(text.data());
    while (len >= 4) {
        uint32_t k;
        memcpy(&k, data, 4);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // A 7-byte text mixes one block, then falls through cases 3, 2 and 1; a length that is a
    // multiple of 4 skips the tail and its multiply.
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// For "loop0" this gives DEVPATH /devices/virtual/block/loop0 and DEVNAME /dev/loop0.
Event Event::block(const std::string &action, const std::string &name, const std::string &devtype,
                   unsigned long long seqnum)
{
    Event e;
    e.set("ACTION", action)
        .set("DEVPATH", "/devices/virtual/block/" + name)
        .set("SUBSYSTEM", "block")
        .set("DEVTYPE", devtype)
        .set("DEVNAME", "/dev/" + name)
        .set("SEQNUM", std::to_string(seqnum));
    return e;
}

// An existing key keeps its place and takes the new value; a new key is appended.
Event &Event::set(const std::string &key, const std::string &value)
{
    for (auto &p : properties)
        if (p.first == key) {
            p.second = value;
            return *this;
        }
    properties.emplace_back(key, value);
    return *this;
}

// A missing key and an empty value both give an empty string.
std::string Event::get(const std::string &key) const
{
    for (auto &p : properties)
        if (p.first == key)
            return p.second;
    return {};
}

std::vector<char> encode(const Event &event)
{
    std::string block;
    for (auto &[key, value] : event.properties) {
        block += key;
        block += '=';
        block += value;
        // Pairs end in a NUL that properties_len counts: ACTION=add adds 11 bytes.
        block += '\0';
    }
    // Zero-filled, so the bloom words stay 0, and so does the device type hash when there is no
    // DEVTYPE.
    header h{};
    memcpy(h.prefix, "libudev", 8);
    h.magic = htonl(udev_magic);
    h.header_size = sizeof h;
    h.properties_off = sizeof h;
    h.properties_len = static_cast<uint32_t>(block.size());
    // Always set; with no SUBSYSTEM it is the hash of the empty string, 0.
    h.filter_subsystem_hash = htonl(murmur_hash2(event.get("SUBSYSTEM")));
    std::string devtype = event.get("DEVTYPE");
    if (!devtype.empty())
        h.filter_devtype_hash = htonl(murmur_hash2(devtype));

    std::vector<char> out(sizeof h + block.size());
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + sizeof h, block.data(), block.size());
    return out;
}

Sender::Sender()
{
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "uevent socket");
}

Sender::~Sender()
{
    close(fd_);
}

void Sender::send(const Event &event)
{
    std::vector<char> message = encode(event);
    // nl_pid stays 0 from the zero fill, addressing the kernel, which passes the datagram to the
    // groups in nl_groups.
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = udev_group;
    ssize_t n;
    // Retried only on EINTR; any other failure throws.
    do {
        n = sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        throw std::system_error(errno, std::generic_category(), "uevent sendto");
}

}  // namespace uevent_sender
