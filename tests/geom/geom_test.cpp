#include "geom/geom.hpp"

#include <gtest/gtest.h>
