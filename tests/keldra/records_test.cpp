#include "keldra/records.h"

#include <gtest/gtest.h>
