package quenor.standin;

/** Loads a native library for the class loader of the stand-ins, as the application's loader does on a phone. */
public final class Loader {
    private Loader() {}

    public static void load(String path) { System.load(path); }
}
