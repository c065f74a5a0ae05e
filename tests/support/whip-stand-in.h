#pragma once

// Stand-ins for OBS's WHIP service and output, which Debian's OBS lacks (OBS
// before 30 has none, and OBS 30 keeps them in a module Debian leaves out).
// Test processes register them next to libobs; end-to-end tests load them
// into OBS with the tests/whip module.

// Whether libobs knows a service type of that id.
bool hasServiceType(const char *type);
// Registers the "whip_custom" service type, with OBS's two text settings
// "server" and "bearer_token" and the protocol "WHIP", unless libobs has one.
void registerWhipService();
// Registers an output for the protocol "WHIP", which OBS 30's Settings window
// needs before it offers WHIP; it never connects anywhere. Nothing before
// libobs 29.1, whose outputs name no protocol.
void registerWhipOutput();
