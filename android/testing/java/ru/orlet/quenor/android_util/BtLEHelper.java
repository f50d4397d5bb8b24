package ru.orlet.quenor.android_util;

import java.io.IOException;
import quenor.standin.Loopback;
import quenor.standin.Stage;

/**
 * Stand-in: one Bluetooth LE connection. Its far end is the device's loopback
 * peer when the test gave it one (Stage.setPeer), else the staged byte queues.
 * A read waits up to the timeout last set for the first byte; 0 means no wait.
 */
public final class BtLEHelper {
    private boolean open;
    private int timeout;
    private Loopback link;

    public BtLEHelper() {
        Stage.record("BtLEHelper.<init>");
        if (Stage.leConstructorThrows)
            throw new IllegalStateException("Bluetooth LE is not available");
    }

    public boolean open(String address) {
        Stage.record("BtLEHelper.open " + address);
        if (Stage.leOpenThrows)
            throw new SecurityException("Need android.permission.BLUETOOTH_CONNECT permission");
        open = Stage.leOpenAnswer;
        Integer port = Stage.peer(address);
        if (open && port != null) {
            try {
                link = new Loopback(port);
            } catch (IOException e) {
                open = false;
            }
        }
        return open;
    }

    public int read(byte[] buffer) {
        Stage.record("BtLEHelper.read " + buffer.length);
        if (Stage.leReadThrows)
            throw new IllegalStateException("characteristic read failed");
        if (Stage.leReadOverride != Stage.NONE)
            return Stage.leReadOverride;
        if (!open)
            return -1;
        if (link == null)
            return Stage.take(buffer, 0, buffer.length);
        try {
            return link.read(buffer, 0, buffer.length, timeout);
        } catch (IOException e) {
            return -1;
        }
    }

    public void write(byte[] buffer) {
        Stage.record("BtLEHelper.write " + buffer.length);
        if (!open || Stage.leWriteThrows)
            throw new IllegalStateException("not connected");
        if (link == null) {
            Stage.put(buffer, 0, buffer.length);
            return;
        }
        try {
            link.write(buffer, 0, buffer.length);
        } catch (IOException e) {
            throw new IllegalStateException("write failed", e);
        }
    }

    public void close() {
        Stage.record("BtLEHelper.close");
        open = false;
        if (link != null) {
            link.close();
            link = null;
        }
        if (Stage.leCloseThrows)
            throw new IllegalStateException("gatt already closed");
    }

    public void setTimeout(int milliseconds) {
        Stage.record("BtLEHelper.setTimeout " + milliseconds);
        if (Stage.leSetTimeoutThrows)
            throw new IllegalArgumentException("timeout " + milliseconds);
        if (milliseconds < 0)
            throw new IllegalArgumentException("timeout value is negative");
        Stage.leTimeout = milliseconds;
        timeout = milliseconds;
    }
}
