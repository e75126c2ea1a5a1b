/*
 * Turns device address texts into device entries and writes them into the measurement server's
 * configuration. device_entry splits one address with urlsplit and parse_qsl, takes the type and
 * an optional driver reference from the scheme, and adds host and port or address and driver name.
 * init_dev_config runs it over every device with one driver table, then logs in and writes each
 * property. Every entry is built before login, so a bad address stops the call before anything is
 * written.
 */
#include "korvendal/task/utils/package/device_table.hpp"

#include "base/errors.hpp"
#include "korvendal/task/utils/package/url.hpp"
#include "platform/razud/app.hpp"

namespace korvendal::utils {

base::Dict device_entry(const std::string& address, const DriverTable& drivers) {
  const SplitUrl url = urlsplit(address);
  const auto query = parse_qsl(url.query);

  std::string type = url.scheme;
  std::string driver_name;
  if (std::size_t plus = url.scheme.find('+'); plus != std::string::npos) {
    type = url.scheme.substr(0, plus);
    driver_name = url.scheme.substr(plus + 1);
    // Hyphens in the driver part become underscores ("driver+my-awg" gives "my_awg"); if the table
    // has that key, the module's own name replaces it.
    for (char& c : driver_name) {
      if (c == '-') c = '_';
    }
    if (const DriverModule* m = drivers.find(driver_name)) driver_name = m->name;
  }

  base::Dict entry;
  entry.set("type", type);
  if (type == "remote") {
    std::optional<std::string> host = url.hostname();
    entry.set("host", host ? base::Value(*host) : base::Value());
    std::optional<int> port = url.port();
    // A missing or zero port leaves out "port"; a missing host is stored as none.
    if (port && *port != 0) entry.set("port", *port);
  }
  if (type == "driver" && !driver_name.empty()) {
    entry.set("addr", url.netloc);
    entry.set("name", driver_name);
  }
  for (const auto& [name, value] : query) entry.set(name, value);
  return entry;
}

base::Dict init_dev_config(const base::Dict& dev) {
  const DriverTable drivers = driver_list();
  base::Dict table;
  for (const auto& [name, address] : dev) {
    if (!address.is_text()) {
      throw base::TypeError("the address of device " + name.repr() + " must be a text, not " +
                            address.type_name());
    }
    table.set(name, device_entry(address.as_text(), drivers));
  }
  using platform::razud::app::s;
  s.login();
  for (const auto& [name, entry] : table) {
    for (const auto& [property, value] : entry.as_dict()) {
      s.update("dev." + name.str() + "." + property.str(), value);
    }
  }
  return table;
}

}  // namespace korvendal::utils
