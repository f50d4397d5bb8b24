package android.bluetooth;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import quenor.standin.Loopback;
import quenor.standin.Stage;

/**
 * Stand-in for an RFCOMM socket. Its far end is the device's loopback peer when
 * the test gave it one (Stage.setPeer), else the staged byte queues.
 */
public final class BluetoothSocket {
    private final BluetoothDevice device;
    private boolean connected;
    private Loopback link;

    BluetoothSocket(BluetoothDevice device) { this.device = device; }

    public void connect() throws IOException {
        Stage.record("BluetoothSocket.connect " + device.getAddress());
        if (Stage.connectThrows)
            throw new IOException("read failed, socket might closed or timeout");
        Integer port = Stage.peer(device.getAddress());
        if (port != null)
            link = new Loopback(port);
        connected = true;
    }

    /** Like the framework's: false once the device has gone away. */
    public boolean isConnected() {
        Stage.record("BluetoothSocket.isConnected");
        return connected && !Stage.peerDropped && (link == null || !link.ended());
    }

    public void close() throws IOException {
        Stage.record("BluetoothSocket.close");
        connected = false;
        if (link != null)
            link.close();
        if (Stage.socketCloseThrows)
            throw new IOException("socket already closed");
    }

    public InputStream getInputStream() throws IOException {
        Stage.record("BluetoothSocket.getInputStream");
        return new InputStream() {
            @Override
            public int available() throws IOException {
                check();
                if (Stage.availableThrows)
                    throw new IOException("bt socket closed, read return: -1");
                if (Stage.availableOverride != Stage.NONE)
                    return Stage.availableOverride;
                if (Stage.peerDropped)
                    return 0;
                return link != null ? link.available() : Stage.available();
            }

            @Override
            public int read() throws IOException {
                byte[] one = new byte[1];
                return read(one, 0, 1) == 1 ? one[0] & 0xFF : -1;
            }

            @Override
            public int read(byte[] buffer, int offset, int length) throws IOException {
                check();
                Stage.record("InputStream.read " + length);
                if (Stage.readEnds)
                    return -1;
                return link != null ? link.read(buffer, offset, length, 1000) : Stage.take(buffer, offset, length);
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
                if (Stage.writeThrows)
                    throw new IOException("Broken pipe");
                if (link != null)
                    link.write(buffer, offset, length);
                else
                    Stage.put(buffer, offset, length);
            }
        };
    }

    private void check() throws IOException {
        if (!connected)
            throw new IOException("socket closed");
    }
}
