#include "daemon/platform/platform.h"

int main()
{
    platform_init_from_env();
    return 0;
}
