// Placeholder until this component lands.
#include "main/server.h"
