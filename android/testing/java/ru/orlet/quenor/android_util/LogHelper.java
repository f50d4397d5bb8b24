package ru.orlet.quenor.android_util;

/** The application hands the driver its log file path before the first log line. */
public final class LogHelper {
    private LogHelper() {}

    public static native void setLogFilePath(String path);
}
