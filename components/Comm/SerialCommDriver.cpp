#include "SerialCommDriver.h"
