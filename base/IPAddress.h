#pragma once
// The one address value of the system: an IPv6 address (IPv4 held as the
// IPv4-mapped address), a port and an interface index. A plain value, copied
// freely and used as the key of ordered maps (ordering by comp).

#include <cstdint>
#include <map>
#include <string>

namespace ZEFRA {

class MACAddress {
public:
    MACAddress() = default;
    void set(const uint8_t* bytes);
    void get(uint8_t* bytes) const;
    bool is_empty() const;
    const uint8_t* bytes() const { return mac_; }
    bool operator==(const MACAddress& o) const;

private:
    uint8_t mac_[6] = {0, 0, 0, 0, 0, 0};
};

class IPAddress {
public:
    uint8_t address[16] = {};  // network byte order
    uint8_t port[2] = {};      // network byte order
    uint32_t if_index = 0;     // IPv6 scope id; text forms print its low 16 bits

    IPAddress() = default;

    // Helpers for code that builds addresses (not text forms).
    uint16_t getPort() const { return static_cast<uint16_t>((port[0] << 8) | port[1]); }
    void setPort(uint16_t p)
    {
        port[0] = static_cast<uint8_t>(p >> 8);
        port[1] = static_cast<uint8_t>(p);
    }
    bool is_V4() const;        // first ten bytes zero, next two 0xFF
    bool is_unspecified() const;  // '::'

    // Text out: the string is emptied first.
    void get_V6_str(std::string& out) const;
    void get_V4_str(std::string& out) const;
    void get_add_str(std::string& out) const;
    void get_port_str(std::string& out) const;
    void get_if_str(std::string& out) const;
    void get_V6IFN_str(std::string& out) const;
    void get_str(std::string& out) const;
    void get_full_str(std::string& out) const;
    std::string get_full_str() const
    {
        std::string s;
        get_full_str(s);
        return s;
    }

    // Text in.
    bool set_V6_str(const std::string& text);
    bool set_V4_str(const std::string& text);
    bool set_V4_str(const std::string& text, int32_t& prefix);
    bool set_port_str(const std::string& text);
    bool set_str(const std::string& text);
    bool set_full_str(std::string text);

    // Three-way comparison: address bytes, then port bytes, then if_index.
    int comp(const IPAddress& other) const;
    bool much_address(const IPAddress& other, int bits) const;

    bool operator<(const IPAddress& o) const { return comp(o) < 0; }
    bool operator==(const IPAddress& o) const { return comp(o) == 0; }
    bool operator!=(const IPAddress& o) const { return comp(o) != 0; }
};

struct EthernetInterfaseInfo {
    std::string name;
    std::string label;
    int32_t mtu = 0;
    MACAddress mac;
};

using InterfaceMap = std::map<IPAddress, EthernetInterfaseInfo>;

}  // namespace ZEFRA
