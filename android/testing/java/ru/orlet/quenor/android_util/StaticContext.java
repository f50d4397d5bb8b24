package ru.orlet.quenor.android_util;

import android.app.Activity;
import quenor.standin.Stage;

/** Stand-in: keeps the application's activity, the first one handed over. */
public final class StaticContext {
    private StaticContext() {}

    public static void setContextFromActivity(Activity activity) {
        Stage.record("StaticContext.setContextFromActivity");
        if (Stage.contextThrows)
            throw new IllegalStateException("no application context");
        if (Stage.activity == null)
            Stage.activity = activity;
    }
}
