// The `korvendal.task.utils` package's own functions, in the order the
// package defines them: Peppa, driver_list, init_dev_config, splash.
#pragma once

#include "korvendal/task/utils/package/device_table.hpp"
#include "korvendal/task/utils/package/drivers.hpp"
#include "korvendal/task/utils/package/pictures.hpp"
#include "korvendal/task/utils/package/url.hpp"
