#pragma once

// Stores a property value and tells whether it changed, so a setter emits its
// notify signal only on change.
template <typename T>
bool storeIfChanged(T& field, const T& value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

#define NR_DEFINE_SETTER(Class, Setter, Type, field, signal) \
    void Class::Setter(Type value)                            \
    {                                                         \
        if (storeIfChanged(field, value))                     \
            emit signal();                                    \
    }
