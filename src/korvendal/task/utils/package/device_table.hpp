// The device table: one address text per instrument becomes the instrument's
// device entry (how the measurement system reaches it: a local driver module
// or a remote device server), written into the `dev` namespace of the
// measurement system's configuration tree.
#pragma once

#include "base/value.hpp"
#include "korvendal/task/utils/package/drivers.hpp"

namespace korvendal::utils {

// The device entry of one address: "type" (the scheme up to its first "+"),
// for "remote" the "host" and a non-zero "port", for "driver" with a driver
// reference the network location as "addr" and the driver's module name as
// "name" (looked up in `drivers` by its normalised lower-case form), then
// the query pairs. Raises ValueError for an address that cannot be parsed.
base::Dict device_entry(const std::string& address, const DriverTable& drivers);

// Reads the driver table, works out every device's entry (all addresses are
// parsed before anything is written), logs in to the measurement server and
// writes "dev." + device + "." + property for every property, in order.
// `dev` maps device names to addresses (texts). Returns the device table.
// Errors of the driver discovery, the parser and the server pass through.
base::Dict init_dev_config(const base::Dict& dev);

}  // namespace korvendal::utils
