package ru.orlet.quenor.android_util;

import quenor.standin.Stage;

/** Stand-in: hands over the descriptor of the USB device the test staged. */
public final class UsbCdcAcmHelper {
    private UsbCdcAcmHelper() {}

    public static int getFd() {
        Stage.record("UsbCdcAcmHelper.getFd");
        return Stage.usbFd;
    }

    public static void setFd(int fd) {
        Stage.record("UsbCdcAcmHelper.setFd " + fd);
        Stage.usbFd = fd;
    }

    public static void updateFd() {
        Stage.record("UsbCdcAcmHelper.updateFd");
        Stage.usbFd = Stage.usbFdOnUpdate;
    }
}
