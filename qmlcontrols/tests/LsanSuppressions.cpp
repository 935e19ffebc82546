#include "LsanSuppressions.h"

#include <QByteArray>
#include <dlfcn.h>

// Qt's platform plugins, fonts, Mesa's drivers, D-Bus and the X client library
// keep caches and screens for the life of the process; LeakSanitizer reports
// them at exit. Nothing of ours is listed.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:libqxcb.so\n"
           "leak:libQt5XcbQpa.so\n"
           "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libGLX.so\n"
           "leak:libgallium\n"
           "leak:swrast_dri.so\n"
           "leak:libLLVM\n"
           "leak:libX11.so\n"
           "leak:libxcb.so\n";
}


void keepGraphicsDriversLoaded()
{
    // The GL driver is unloaded when the X connection closes, before the leak
    // check runs; its frames would then name no module and match nothing.
    for (const char* name : {"libGLX_mesa.so.0", "swrast_dri.so", "libglapi.so.0", "libLLVM-15.so.1"}) {
        const QByteArray path = name[0] == 's' ? QByteArray("/usr/lib/x86_64-linux-gnu/dri/") + name : QByteArray(name);
        dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}
