#include "domain/beachmap/reorient.h"
#include <gtest/gtest.h>
