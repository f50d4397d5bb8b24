package android.bluetooth;

import quenor.standin.Stage;

/** Stand-in for the framework's Bluetooth adapter, answering what the test staged. */
public final class BluetoothAdapter {
    public static final int STATE_OFF = 10;
    public static final int STATE_ON = 12;

    private static final BluetoothAdapter adapter = new BluetoothAdapter();

    private BluetoothAdapter() {}

    public static BluetoothAdapter getDefaultAdapter() {
        Stage.record("BluetoothAdapter.getDefaultAdapter");
        return Stage.noAdapter ? null : adapter;
    }

    public int getState() {
        Stage.record("BluetoothAdapter.getState");
        return Stage.adapterState;
    }

    public boolean cancelDiscovery() {
        Stage.record("BluetoothAdapter.cancelDiscovery");
        return true;
    }

    /** Like the framework, refuses an address that is not six upper-case pairs joined by colons. */
    public BluetoothDevice getRemoteDevice(String address) {
        Stage.record("BluetoothAdapter.getRemoteDevice " + address);
        if (address == null || !address.matches("([0-9A-F]{2}:){5}[0-9A-F]{2}"))
            throw new IllegalArgumentException(address + " is not a valid Bluetooth address");
        return new BluetoothDevice(address);
    }
}
