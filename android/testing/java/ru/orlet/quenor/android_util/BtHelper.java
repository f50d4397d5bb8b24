package ru.orlet.quenor.android_util;

import java.util.HashMap;
import java.util.Map;
import quenor.standin.Stage;

/** Stand-in: the bonded Bluetooth devices, as the test staged them. */
public final class BtHelper {
    private BtHelper() {}

    public static Map<String, String> getDevicesMap() {
        Stage.record("BtHelper.getDevicesMap");
        if (Stage.devicesThrow)
            throw new SecurityException("Need android.permission.BLUETOOTH_CONNECT permission");
        if (Stage.devicesNull)
            return null;
        synchronized (Stage.class) {
            Map<String, String> copy = new HashMap<>(Stage.devices);
            return Stage.devicesTracked ? quenor.standin.TrackedMap.of(copy) : copy;
        }
    }
}
