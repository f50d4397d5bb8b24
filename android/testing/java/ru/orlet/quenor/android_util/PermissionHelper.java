package ru.orlet.quenor.android_util;

import android.app.Activity;
import quenor.standin.Stage;

/** Stand-in: runtime permissions are those the test granted. */
public final class PermissionHelper {
    private PermissionHelper() {}

    public static boolean checkPermission(String permission) {
        Stage.record("PermissionHelper.checkPermission " + permission);
        if (Stage.permissionThrows)
            throw new SecurityException("permission check refused");
        synchronized (Stage.class) {
            return Stage.granted.contains(permission);
        }
    }

    public static void requestPermission(Activity activity, String permission) {
        Stage.record("PermissionHelper.requestPermission " + (activity == null ? "null" : "activity") + " " + permission);
    }
}
