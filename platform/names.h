#pragma once
// File names of the four deliverables on this platform.

#define CORVANE_EXE_NAME "Corvane"
#define CORVANE_EXE_NAME_W L"Corvane"
#define PEERHOP_EXE_NAME "Peerhop"
#define PEERHOP_EXE_NAME_W L"Peerhop"
#define VAULTLINK_MODULE_NAME "libVaultlink.so"
#define VAULTLINK_MODULE_NAME_W L"libVaultlink.so"
#define CORVEXT_MODULE_NAME "libCorvext64.so"
#define CORVEXT_MODULE_NAME_W L"libCorvext64.so"
