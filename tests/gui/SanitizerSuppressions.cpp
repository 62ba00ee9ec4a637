// Leak reports of the address sanitizer's leak checker that lie in Qt's and the font stack's own
// libraries (the platform plugin's screen, font configuration caches kept until exit), not in
// beamview: the leak checker reads these through its hook, so no environment is needed.
// Visible: the sanitizer runtime looks the hook up by name, past the hidden default visibility.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libqoffscreen.so\n"
         "leak:libqxcb.so\n"
         // The D-Bus client library through which Qt's X11 platform looks for its session
         // services (none under xvfb-run).
         "leak:libdbus-1.so\n"
         // The offscreen screen and its parts, left behind when an application object goes;
         // their stacks end in Qt's libraries after two frames.
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QScreen::QScreen\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
         "leak:QObject::QObject\n";
}
