#pragma once
// Marks what libVaultlink.so exports; everything else in the library stays hidden.
#define VAULTLINK_API __attribute__((visibility("default")))
