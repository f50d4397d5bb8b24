package android.bluetooth;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import quenor.standin.Stage;

/** Stand-in for an RFCOMM socket whose far end is the test's staged byte queues. */
public final class BluetoothSocket {
    private final BluetoothDevice device;
    private boolean connected;

    BluetoothSocket(BluetoothDevice device) { this.device = device; }

    public void connect() throws IOException {
        Stage.record("BluetoothSocket.connect " + device.getAddress());
        if (Stage.connectThrows)
            throw new IOException("read failed, socket might closed or timeout");
        connected = true;
    }

    public boolean isConnected() {
        Stage.record("BluetoothSocket.isConnected");
        return connected;
    }

    public void close() throws IOException {
        Stage.record("BluetoothSocket.close");
        connected = false;
    }

    public InputStream getInputStream() throws IOException {
        Stage.record("BluetoothSocket.getInputStream");
        return new InputStream() {
            @Override
            public int available() throws IOException {
                check();
                return Stage.available();
            }

            @Override
            public int read() throws IOException {
                byte[] one = new byte[1];
                return read(one, 0, 1) == 1 ? one[0] & 0xFF : -1;
            }

            @Override
            public int read(byte[] buffer, int offset, int length) throws IOException {
                check();
                return Stage.take(buffer, offset, length);
            }
        };
    }

    public OutputStream getOutputStream() throws IOException {
        Stage.record("BluetoothSocket.getOutputStream");
        return new OutputStream() {
            @Override
            public void write(int b) throws IOException {
                write(new byte[] {(byte) b}, 0, 1);
            }

            @Override
            public void write(byte[] buffer, int offset, int length) throws IOException {
                check();
                Stage.put(buffer, offset, length);
            }
        };
    }

    private void check() throws IOException {
        if (!connected)
            throw new IOException("socket closed");
    }
}
