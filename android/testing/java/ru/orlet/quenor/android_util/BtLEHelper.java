package ru.orlet.quenor.android_util;

import quenor.standin.Stage;

/** Stand-in: one Bluetooth LE connection whose far end is the test's staged byte queues. */
public final class BtLEHelper {
    private boolean open;

    public BtLEHelper() { Stage.record("BtLEHelper.<init>"); }

    public boolean open(String address) {
        Stage.record("BtLEHelper.open " + address);
        open = Stage.leOpenAnswer;
        return open;
    }

    public int read(byte[] buffer) {
        Stage.record("BtLEHelper.read " + buffer.length);
        return open ? Stage.take(buffer, 0, buffer.length) : -1;
    }

    public void write(byte[] buffer) {
        Stage.record("BtLEHelper.write " + buffer.length);
        if (!open)
            throw new IllegalStateException("not connected");
        Stage.put(buffer, 0, buffer.length);
    }

    public void close() {
        Stage.record("BtLEHelper.close");
        open = false;
    }

    public void setTimeout(int milliseconds) {
        Stage.record("BtLEHelper.setTimeout " + milliseconds);
        Stage.leTimeout = milliseconds;
    }
}
