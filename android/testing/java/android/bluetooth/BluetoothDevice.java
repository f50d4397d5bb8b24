package android.bluetooth;

import java.util.UUID;
import quenor.standin.Stage;

/** Stand-in for a remote Bluetooth device. */
public final class BluetoothDevice {
    private final String address;

    BluetoothDevice(String address) { this.address = address; }

    public String getAddress() { return address; }

    public BluetoothSocket createInsecureRfcommSocketToServiceRecord(UUID uuid) {
        Stage.record("BluetoothDevice.createInsecureRfcommSocketToServiceRecord " + uuid.toString().toUpperCase());
        return new BluetoothSocket(this);
    }
}
