/*
 * Splits an address by first deciding whether its last colon starts a port, then cutting the port
 * off, stripping brackets and filling in defaults.
 */
#include "common/host_port.h"

#include <cctype>

namespace robotsync {

Result<HostPort> SplitHostPort(const std::string& address, const std::string& default_host,
                               unsigned default_port) {
  HostPort out{address, default_port};
  const size_t colon = address.rfind(':');
  const size_t bracket = address.rfind(']');
  // A colon inside brackets belongs to an IPv6 address; so do the colons
  // of a bare IPv6 address, which cannot carry a port.
  const bool has_port = colon != std::string::npos &&
                        (bracket != std::string::npos ? colon > bracket
                                                      : address.find(':') == colon);
  if (has_port) {
    const std::string port = address.substr(colon + 1);
    unsigned value = 0;
    // Five digits at most keep the value at or below 99999, so the sum cannot overflow before the
    // range check.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
      if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || value < 1 || value > 65535) {
      return {{}, Error("invalid port in \"" + address + "\": want a number from 1 to 65535")};
    }
    out.port = value;
    out.host.resize(colon);
  }
  // This follows the port cut, which leaves the closing bracket last: "[::1]:80" becomes "[::1]",
  // then "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // Reached by ":8080", "[]" and an empty address.
  if (out.host.empty()) out.host = default_host;
  return {std::move(out), Error::Ok()};
}

}  // namespace robotsync
