#pragma once

// The engine's interface, as wireguard.dll (wireguard-nt) documents it: the packed
// configuration it is given and gives back, its adapter handle, and the functions it exports.
// Declared here from the documentation rather than from the engine's own header, and without
// windows.h, so that the configuration's packing builds and is tested on every platform; the
// Windows types it takes are spelled out with fixed-width integers.
//
// The layout, as documented, with the Windows ABI's rules (a C enum is 32 bits; ULONG,
// DWORD 32; WORD, USHORT, ADDRESS_FAMILY 16; IN_ADDR aligned to 4 by its ULONG member, IN6_ADDR
// to 2 by its USHORT words, so SOCKADDR_INET to 4), each configuration struct aligned to 8:
//
//   WIREGUARD_INTERFACE (80)    Flags 0, ListenPort 4, PrivateKey[32] 6, PublicKey[32] 38,
//                               PeersCount 72 (70 rounded up to 4); 76 rounded up to 8
//   WIREGUARD_PEER (136)        Flags 0, Reserved 4, PublicKey[32] 8, PresharedKey[32] 40,
//                               PersistentKeepalive 72, Endpoint (SOCKADDR_INET, 28) 76,
//                               TxBytes 104, RxBytes 112, LastHandshake 120,
//                               AllowedIPsCount 128; 132 rounded up to 8
//   WIREGUARD_ALLOWED_IP (24)   Address (IN_ADDR or IN6_ADDR, 16) 0, AddressFamily 16,
//                               Cidr 18; 19 rounded up to 8
//   SOCKADDR_INET (28)          the family at 0 in both; sockaddr_in: port 2, address 4,
//                               zero[8] 8; sockaddr_in6: port 2, flow info 4, address 8,
//                               scope id 24. Ports are in network order.
//
// One buffer holds the interface, then each peer directly followed by its allowed IPs; every
// size is a multiple of 8, so each struct in it starts aligned.

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define TIRVO_WG_API __stdcall
#else
#define TIRVO_WG_API
#endif

namespace tirvo::tunneld::win {

// Windows' wide characters: UTF-16 code units.
#if defined(_WIN32)
using WgChar = wchar_t;
#else
using WgChar = char16_t;
#endif
static_assert(sizeof(WgChar) == 2);

using WgBool = std::int32_t; // BOOL

inline constexpr std::size_t kWgKeyLength = 32;

// Windows' address families (AF_INET6 is 23 there, not Linux's 10).
inline constexpr std::uint16_t kWgAfUnspec = 0;
inline constexpr std::uint16_t kWgAfInet = 2;
inline constexpr std::uint16_t kWgAfInet6 = 23;

struct alignas(4) WgInAddr // IN_ADDR
{
    std::uint8_t bytes[4];
};
static_assert(sizeof(WgInAddr) == 4);

struct alignas(2) WgIn6Addr // IN6_ADDR
{
    std::uint8_t bytes[16];
};
static_assert(sizeof(WgIn6Addr) == 16);

struct WgSockaddrIn // SOCKADDR_IN
{
    std::uint16_t family;
    std::uint16_t port; // network order
    WgInAddr address;
    std::uint8_t zero[8];
};
static_assert(sizeof(WgSockaddrIn) == 16);

struct WgSockaddrIn6 // SOCKADDR_IN6
{
    std::uint16_t family;
    std::uint16_t port; // network order
    std::uint32_t flowInfo;
    WgIn6Addr address;
    std::uint32_t scopeId;
};
static_assert(sizeof(WgSockaddrIn6) == 28);
static_assert(offsetof(WgSockaddrIn6, address) == 8 && offsetof(WgSockaddrIn6, scopeId) == 24);

union WgSockaddrInet // SOCKADDR_INET
{
    WgSockaddrIn ipv4;
    WgSockaddrIn6 ipv6;
    std::uint16_t family;
};
static_assert(sizeof(WgSockaddrInet) == 28 && alignof(WgSockaddrInet) == 4);

struct WgNetLuid // NET_LUID: its Value
{
    std::uint64_t value;
};
static_assert(sizeof(WgNetLuid) == 8);

struct WgGuid // GUID
{
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(WgGuid) == 16);

// WIREGUARD_ALLOWED_IP_FLAG is none; the allowed IP is its address and length.
struct alignas(8) WIREGUARD_ALLOWED_IP
{
    union
    {
        WgInAddr v4;
        WgIn6Addr v6;
    } Address;
    std::uint16_t AddressFamily;
    std::uint8_t Cidr;
};
static_assert(sizeof(WIREGUARD_ALLOWED_IP) == 24);
static_assert(offsetof(WIREGUARD_ALLOWED_IP, AddressFamily) == 16 && offsetof(WIREGUARD_ALLOWED_IP, Cidr) == 18);

enum WIREGUARD_PEER_FLAG : std::uint32_t {
    WIREGUARD_PEER_HAS_PUBLIC_KEY = 1u << 0,
    WIREGUARD_PEER_HAS_PRESHARED_KEY = 1u << 1,
    WIREGUARD_PEER_HAS_PERSISTENT_KEEPALIVE = 1u << 2,
    WIREGUARD_PEER_HAS_ENDPOINT = 1u << 3,
    WIREGUARD_PEER_REPLACE_ALLOWED_IPS = 1u << 5,
    WIREGUARD_PEER_REMOVE = 1u << 6,
    WIREGUARD_PEER_UPDATE = 1u << 7, // only a peer that exists already is changed
};

struct alignas(8) WIREGUARD_PEER
{
    std::uint32_t Flags; // WIREGUARD_PEER_FLAG
    std::uint32_t Reserved;
    std::uint8_t PublicKey[kWgKeyLength];
    std::uint8_t PresharedKey[kWgKeyLength];
    std::uint16_t PersistentKeepalive; // seconds, 0 for none
    WgSockaddrInet Endpoint;
    std::uint64_t TxBytes;
    std::uint64_t RxBytes;
    std::uint64_t LastHandshake; // 100 ns units since 1601-01-01 UTC, 0 for none
    std::uint32_t AllowedIPsCount;
};
static_assert(sizeof(WIREGUARD_PEER) == 136);
static_assert(offsetof(WIREGUARD_PEER, PublicKey) == 8 && offsetof(WIREGUARD_PEER, PresharedKey) == 40);
static_assert(offsetof(WIREGUARD_PEER, PersistentKeepalive) == 72 && offsetof(WIREGUARD_PEER, Endpoint) == 76);
static_assert(offsetof(WIREGUARD_PEER, TxBytes) == 104 && offsetof(WIREGUARD_PEER, RxBytes) == 112);
static_assert(offsetof(WIREGUARD_PEER, LastHandshake) == 120 && offsetof(WIREGUARD_PEER, AllowedIPsCount) == 128);

enum WIREGUARD_INTERFACE_FLAG : std::uint32_t {
    WIREGUARD_INTERFACE_HAS_PUBLIC_KEY = 1u << 0,
    WIREGUARD_INTERFACE_HAS_PRIVATE_KEY = 1u << 1,
    WIREGUARD_INTERFACE_HAS_LISTEN_PORT = 1u << 2,
    WIREGUARD_INTERFACE_REPLACE_PEERS = 1u << 3,
};

struct alignas(8) WIREGUARD_INTERFACE
{
    std::uint32_t Flags; // WIREGUARD_INTERFACE_FLAG
    std::uint16_t ListenPort;
    std::uint8_t PrivateKey[kWgKeyLength];
    std::uint8_t PublicKey[kWgKeyLength];
    std::uint32_t PeersCount;
};
static_assert(sizeof(WIREGUARD_INTERFACE) == 80);
static_assert(offsetof(WIREGUARD_INTERFACE, ListenPort) == 4 && offsetof(WIREGUARD_INTERFACE, PrivateKey) == 6);
static_assert(offsetof(WIREGUARD_INTERFACE, PublicKey) == 38 && offsetof(WIREGUARD_INTERFACE, PeersCount) == 72);

// The 100 ns units between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr std::uint64_t kWgUnixEpochIn100ns = 116444736000000000ull;

enum WIREGUARD_ADAPTER_STATE : std::int32_t {
    WIREGUARD_ADAPTER_STATE_DOWN = 0,
    WIREGUARD_ADAPTER_STATE_UP = 1,
};

enum WIREGUARD_ADAPTER_LOG_STATE : std::int32_t {
    WIREGUARD_ADAPTER_LOG_OFF = 0,
    WIREGUARD_ADAPTER_LOG_ON = 1,
    WIREGUARD_ADAPTER_LOG_ON_WITH_PREFIX = 2,
};

enum WIREGUARD_LOGGER_LEVEL : std::int32_t {
    WIREGUARD_LOG_INFO = 0,
    WIREGUARD_LOG_WARN = 1,
    WIREGUARD_LOG_ERR = 2,
};

// The adapter as the engine hands it out: opaque.
struct WireGuardAdapter;
using WIREGUARD_ADAPTER_HANDLE = WireGuardAdapter *;

// Timestamp: 100 ns units since 1601-01-01 UTC.
using WIREGUARD_LOGGER_CALLBACK = void(TIRVO_WG_API *)(WIREGUARD_LOGGER_LEVEL level, std::uint64_t timestamp,
                                                       const WgChar *message);

// The exported functions. On failure a handle is null or a WgBool is 0, with the reason in
// the thread's last error.
using WireGuardCreateAdapterFn = WIREGUARD_ADAPTER_HANDLE(TIRVO_WG_API *)(const WgChar *name, const WgChar *tunnelType,
                                                                         const WgGuid *requestedGuid);
using WireGuardOpenAdapterFn = WIREGUARD_ADAPTER_HANDLE(TIRVO_WG_API *)(const WgChar *name);
// Releases the handle; an adapter made by WireGuardCreateAdapter is removed with it.
using WireGuardCloseAdapterFn = void(TIRVO_WG_API *)(WIREGUARD_ADAPTER_HANDLE adapter);
using WireGuardGetAdapterLuidFn = void(TIRVO_WG_API *)(WIREGUARD_ADAPTER_HANDLE adapter, WgNetLuid *luid);
// The driver's version (major << 16 | minor), 0 when none is loaded.
using WireGuardGetRunningDriverVersionFn = std::uint32_t(TIRVO_WG_API *)();
using WireGuardDeleteDriverFn = WgBool(TIRVO_WG_API *)();
using WireGuardSetLoggerFn = void(TIRVO_WG_API *)(WIREGUARD_LOGGER_CALLBACK logger);
using WireGuardSetAdapterLoggingFn = WgBool(TIRVO_WG_API *)(WIREGUARD_ADAPTER_HANDLE adapter,
                                                            WIREGUARD_ADAPTER_LOG_STATE state);
using WireGuardSetAdapterStateFn = WgBool(TIRVO_WG_API *)(WIREGUARD_ADAPTER_HANDLE adapter,
                                                          WIREGUARD_ADAPTER_STATE state);
using WireGuardGetAdapterStateFn = WgBool(TIRVO_WG_API *)(WIREGUARD_ADAPTER_HANDLE adapter,
                                                          WIREGUARD_ADAPTER_STATE *state);
// `bytes`: the whole buffer, interface, peers and allowed IPs.
using WireGuardSetConfigurationFn = WgBool(TIRVO_WG_API *)(WIREGUARD_ADAPTER_HANDLE adapter,
                                                           const WIREGUARD_INTERFACE *config, std::uint32_t bytes);
// `bytes`: the buffer's size in, the configuration's out; too small a buffer fails with
// ERROR_MORE_DATA and the size it needs.
using WireGuardGetConfigurationFn = WgBool(TIRVO_WG_API *)(WIREGUARD_ADAPTER_HANDLE adapter,
                                                           WIREGUARD_INTERFACE *config, std::uint32_t *bytes);

// The exports' names, as GetProcAddress takes them.
namespace wg_export {
inline constexpr const char *kCreateAdapter = "WireGuardCreateAdapter";
inline constexpr const char *kOpenAdapter = "WireGuardOpenAdapter";
inline constexpr const char *kCloseAdapter = "WireGuardCloseAdapter";
inline constexpr const char *kGetAdapterLuid = "WireGuardGetAdapterLUID";
inline constexpr const char *kGetRunningDriverVersion = "WireGuardGetRunningDriverVersion";
inline constexpr const char *kDeleteDriver = "WireGuardDeleteDriver";
inline constexpr const char *kSetLogger = "WireGuardSetLogger";
inline constexpr const char *kSetAdapterLogging = "WireGuardSetAdapterLogging";
inline constexpr const char *kSetAdapterState = "WireGuardSetAdapterState";
inline constexpr const char *kGetAdapterState = "WireGuardGetAdapterState";
inline constexpr const char *kSetConfiguration = "WireGuardSetConfiguration";
inline constexpr const char *kGetConfiguration = "WireGuardGetConfiguration";
} // namespace wg_export

} // namespace tirvo::tunneld::win
