// The operating system's name and version for the User-Agent and the
// release list, from uname.

#include "KvWeb.h"

#include <sys/utsname.h>

#include <cstdio>

NrString getOS(int* major, int* minor)
{
    int first = 0;
    int second = 0;
    NrString name("Linux");
    utsname info{};
    if (uname(&info) == 0) {
        if (info.sysname[0])
            name = info.sysname;
        // "6.1.0-18-amd64": the first two numbers; a missing one stays 0.
        std::sscanf(info.release, "%d.%d", &first, &second);
    }
    if (major)
        *major = first;
    if (minor)
        *minor = second;
    return name;
}
