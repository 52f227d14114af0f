#pragma once
// The whole public interface of qel_package.

#include "qel_package/application.hpp"
#include "qel_package/constants.hpp"
#include "qel_package/error.hpp"
#include "qel_package/log.hpp"
#include "qel_package/memory_element.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "qel_package/reader_options.hpp"
