// Stand-in for the system properties on a Linux machine: the values tests set,
// else the value of the variable QUENOR_STANDIN_PROP_<name with '.' as '_'>;
// empty when neither is there.
#include "toolkit/platform/system_properties.hpp"
#include "toolkit/platform/system_properties_standin.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// The values tests set; every read and write of the map holds this mutex.
struct Properties {
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

// Built on first use, so a setter or reader called during another file's static initialisation
// still finds it constructed.
Properties& properties()
{
    static Properties instance;
    return instance;
}

} // namespace

namespace android_standin {

void setSystemProperty(const std::string& name, const std::string& value)
{
    auto& props = properties();
    std::lock_guard lock(props.mutex);
    // Setting a name again replaces its earlier value.
    props.values[name] = value;
}

void clearSystemProperty(const std::string& name)
{
    auto& props = properties();
    std::lock_guard lock(props.mutex);
    props.values.erase(name);
}

} // namespace android_standin

extern "C" int __system_property_get(const char* name, char* value)
{
    std::string found;
    bool set = false;
    {
        auto& props = properties();
        std::lock_guard lock(props.mutex);
        // The value is copied out under the lock, and the lock is released before the environment
        // is read.
        if (auto it = props.values.find(name); it != props.values.end()) {
            found = it->second;
            set = true;
        }
    }
    if (!set) {
        std::string key = "QUENOR_STANDIN_PROP_";
        // For example "ro.product.model" becomes QUENOR_STANDIN_PROP_ro_product_model.
        for (const char* p = name; *p != '\0'; ++p)
            key += (*p == '.') ? '_' : *p;
        if (const char* variable = std::getenv(key.c_str()))
            found = variable;
    }
    // Longer values are cut to PROP_VALUE_MAX - 1 (91) bytes so the terminating zero still fits;
    // the answer is the copied length, 0 when neither source has the name.
    const std::size_t length = std::min(found.size(), static_cast<std::size_t>(PROP_VALUE_MAX - 1));
    std::memcpy(value, found.data(), length);
    value[length] = '\0';
    return static_cast<int>(length);
}
