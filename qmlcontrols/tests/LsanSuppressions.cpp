// Qt's fonts, Mesa's drivers, D-Bus and the X client library keep caches for
// the life of the process; LeakSanitizer reports them at exit. Nothing of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libgallium\n"
           "leak:swrast_dri.so\n"
           "leak:libX11.so\n"
           "leak:libxcb.so\n";
}
