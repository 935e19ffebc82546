#pragma once

// Keeps the GL driver's libraries mapped until the process ends, so that
// LeakSanitizer can name them in its suppressions. Call once a window has shown.
void keepGraphicsDriversLoaded();
