#include "app/sax_profiles.h"
