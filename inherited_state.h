#pragma once

// What the program must not keep of what it inherits from whoever starts it: closed standard
// streams, termination signals that are ignored or blocked, and an ignored SIGCHLD.
//
// Called first in main, before any thread or descriptor of ours exists. Opens /dev/null onto each
// standard stream that is closed, since otherwise the bus socket could take fd 1 and get the
// status lines. Gives SIGPIPE, SIGTERM, SIGINT and SIGHUP their default action and unblocks them:
// a gone reader must end us by SIGPIPE, and the bar's stop signals must stop us. Gives SIGCHLD
// its default action: the search for the bus waits for the dbus-launch it runs. Throws
// dbus::Error when /dev/null cannot be opened.
void resetInheritedState();
