// Runs a function so that a hardware fault (access violation and the like) or a
// C++ exception inside it ends the function instead of the process.
#pragma once

// Answers true when pfnBody returned normally, false after a fault. Destructors
// of the frames that a fault abandons do not run.
bool RunGuarded(void (*pfnBody)(void*), void* pArg);
