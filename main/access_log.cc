// Placeholder until this component lands.
#include "main/access_log.h"
