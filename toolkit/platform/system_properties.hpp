#pragma once

// Android's system properties (the banner's device model, release and CPU ABI,
// the SDK level that decides which runtime permissions are asked for). On a
// device the reader is bionic's; the Linux build of the Android flavour links
// our stand-in (system_properties_standin.cpp), as nothing packages it here.

extern "C" {

// The longest value a property holds, its terminating zero included.
constexpr int PROP_VALUE_MAX = 92;

// Copies the value of the property `name` into `value` (at least PROP_VALUE_MAX
// bytes) and answers its length; an unknown property reads as empty.
int __system_property_get(const char* name, char* value);
}
