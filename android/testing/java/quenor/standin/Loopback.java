package quenor.standin;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;

/**
 * The far end of a stand-in Bluetooth connection as a TCP connection to a test's
 * peer on 127.0.0.1 (the device simulator). Notices when the peer has closed.
 */
public final class Loopback {
    private final Socket socket = new Socket();
    private final InputStream in;
    private final OutputStream out;
    private int pending = -1; // a byte taken while looking for the end of the stream
    private boolean ended;

    public Loopback(int port) throws IOException {
        socket.connect(new InetSocketAddress("127.0.0.1", port), 5000);
        socket.setTcpNoDelay(true);
        in = socket.getInputStream();
        out = socket.getOutputStream();
    }

    /** Bytes that can be read without waiting (0 once the peer has closed). */
    public synchronized int available() throws IOException {
        if (pending >= 0)
            return 1 + in.available();
        if (ended)
            return 0;
        int n = in.available();
        if (n > 0)
            return n;
        // Nothing buffered: look (briefly) whether the peer has closed.
        socket.setSoTimeout(1);
        try {
            int b = in.read();
            if (b < 0)
                ended = true;
            else
                pending = b;
        } catch (SocketTimeoutException e) {
            return 0;
        }
        return pending >= 0 ? 1 + in.available() : 0;
    }

    public synchronized boolean ended() { return ended; }

    /**
     * Up to length bytes, waiting at most timeoutMs for the first (0: no wait):
     * the count, 0 when none came, -1 when the peer has closed.
     */
    public synchronized int read(byte[] buffer, int offset, int length, int timeoutMs) throws IOException {
        if (length == 0)
            return 0;
        if (pending >= 0) {
            buffer[offset] = (byte) pending;
            pending = -1;
            int more = Math.min(in.available(), length - 1);
            return 1 + (more > 0 ? in.read(buffer, offset + 1, more) : 0);
        }
        if (ended)
            return -1;
        if (timeoutMs <= 0) {
            int n = available();
            if (n == 0)
                return ended ? -1 : 0;
            return read(buffer, offset, length, 1);
        }
        socket.setSoTimeout(timeoutMs);
        try {
            int n = in.read(buffer, offset, length);
            if (n < 0)
                ended = true;
            return n;
        } catch (SocketTimeoutException e) {
            return 0;
        }
    }

    public void write(byte[] buffer, int offset, int length) throws IOException {
        // Never write to a peer known to have gone: the write could raise
        // SIGPIPE, which the emulated VM of the tests does not survive.
        if (ended())
            throw new IOException("Broken pipe");
        out.write(buffer, offset, length);
        out.flush();
    }

    public void close() {
        try {
            socket.close();
        } catch (IOException e) {
            // Closing a socket twice or after a reset is not worth a failure here.
        }
    }
}
