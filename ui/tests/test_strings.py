"""The text table: the exact key set the agent and the page look up, and translations that keep
every placeholder, every <b> tag, paragraph break and the product name."""
import json
import re
from collections import Counter
from pathlib import Path

import pytest

STRINGS_PATH = Path(__file__).resolve().parent.parent / "strings.json"
LANGS = ["ar", "de", "en", "es", "fr"]
PLACEHOLDERS = {"version", "count", "accounts", "printer", "account", "email", "left", "secs", "list"}

# Source texts by who looks them up; each list is what the code or the page passes, byte for byte.
AGENT_ONLY = [
    "Bu bilgisayar Kelvra hesabından kaldırıldı.",
    "Bu bilgisayar Kelvra hesabından kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.",
    "Bu hesabın kayıtlı anahtarı bozuk. Hesabı kaldırıp yeniden eşleştirin.",
    "Bu pencereyi kapatabilirsiniz.",
    "E-posta veya şifre hatalı.",
    "Eşleştirme başlatılamadı. Tekrar deneyin.",
    "Eşleştirme bekleniyor",
    "Giriş doğrulanamadı.",
    "Giriş iptal edildi.",
    "Giriş tamamlanamadı",
    "Giriş zaman aşımına uğradı.",
    "Hazır · {count} yazıcı",
    "Hazır · {count} yazıcı · {accounts} hesap",
    "Hesabınızdaki bilgisayar sınırına ulaşıldı.",
    "Kayıtlı hesaplar okunamadı. Bozuk liste veri klasöründe ayrı bir dosyada saklandı; hesaplarınızı yeniden eşleştirin.",
    "Kelvra başlatılamadı",
    "Kelvra başlatılıyor…",
    "Kelvra penceresi açılamadı. Kelvra'yu yeniden yükleyin.",
    "Kelvra'dan Çık",
    "Kelvra'nun yeni sürümünü yükleyin.",
    "Kelvra'ya giriş yapıldı",
    "Kelvra'yu Aç",
    "Kod geçersiz veya süresi dolmuş. Telefonda yeni kod oluşturun.",
    "Kod yanlış ve deneme hakkı bitti. Telefondaki kodu kontrol edip biraz sonra tekrar deneyin.",
    "Kod yanlış. {left} deneme hakkınız kaldı.",
    "Kodun süresi doldu. Yeni kod oluşturun.",
    "Kurulum eksik",
    "Sürüm {version}",
    "Tamam",
    "Telefondaki 6 haneli kodu girin.",
    "Yazdırılıyor · {printer}",
    "Yazıcıda sorun var",
    "Yeni sürüm hazır ({version}) – İndir",
    "{account} hesabı bu bilgisayardan kaldırıldı.",
    "{account} hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.",
    "{email} (duraklatıldı)",
    "Çok fazla hatalı deneme. Biraz sonra tekrar deneyin.",
    "Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.",
    "İnternet bağlantısı kurulamadı.",
]

AGENT_AND_PAGE = [
    "Bağlanıyor…",
    "Bir hesapta sorun var",
    "Kelvra Agent'ın yeni sürümü hazır.",
    "Vazgeç",
    "Yazıcıları Yenile",
]

PAGE_ONLY = [
    "Apple ile giriş",
    "Bağlantı yok — tekrar deneniyor",
    "Bağlı · telefondan gelen işleri bekliyor",
    "Bağlı · {count} hesap",
    "Başka hesap ekle",
    "Belge",
    "Bilgisayar açıldığında başlat",
    "Bilgisayara aktarılıyor",
    "Bu Kelvra sürümünde sunucu ayarları eksik. Lütfen Kelvra'yu resmi indirme sayfasından yeniden indirin.",
    "Bu bilgisayara bağlı hesaplar",
    "Bu bilgisayara başka bir Kelvra hesabı ekle. Hesaplar birbirinin baskılarını, kotasını ve geçmişini göremez.",
    "Bu bilgisayarda yazıcı bulunamadı. Yazıcıyı sisteme ekleyince burada görünür.",
    "Bu bilgisayarı bağla",
    "Bu bilgisayarın adı",
    "Depo",
    "Durdu",
    "Durum bilinmiyor",
    "E-posta",
    "Ev",
    "Eşleştir",
    "Giriş yap ve eşleştir",
    "Google ile giriş",
    "Hazır",
    "Her hesabın baskıları, kotası ve geçmişi kendine ait kalır; hesaplar birbirinin işlerini göremez.",
    "Hesabı kaldır",
    "Hesapla giriş",
    "Kapak açık",
    "Kağıt sıkıştı",
    "Kağıt yok",
    "Kelvra belgelerinizi kalıcı olarak saklamaz. Pencereyi kapatmak Kelvra'yu kapatmaz; çıkmak için menü çubuğu / sistem tepsisindeki <b>Kelvra'dan Çık</b>'ı kullanın.",
    "Kelvra hesabınla eşleşince bu bilgisayardaki yazıcılar telefonunda görünür.",
    "Kelvra'ya bağlı",
    "Kurulum tamamlanmamış",
    "Muhasebe",
    "Mürekkep azaldı",
    "Mürekkep bitti",
    "Ofis",
    "Paylaşılan kişiler: {list}",
    "QR ile",
    "Sarf malzemesi azaldı",
    "Sarf malzemesi bitti",
    "Telefon bekleniyor…",
    "Telefonda <b>Yazıcılar → Bilgisayar Ekle → QR Okut</b> ile bu kodu tara ya da kodu elle yaz.",
    "Telefonda <b>Yazıcılar → Bilgisayar Ekle</b> ekranındaki 6 haneli kodu gir.",
    "Telefondaki kod",
    "Telefonundan bu bilgisayara yazdır",
    "Toner azaldı",
    "Toner bitti",
    "Yazdırılıyor",
    "Yazdırıyor",
    "Yazıcı duraklatıldı",
    "Yazıcı hatası",
    "Yazıcılar",
    "Yazıcıya gönderiliyor",
    "Yazıcıya ulaşılamıyor",
    "Yeni kod oluştur",
    "ya da e-posta ile",
    "{account} hesabının bu bilgisayarla bağlantısı kaldırılsın mı?\n\nBu hesabın yazıcıları telefonunda görünmez olur ve bekleyen işleri iptal edilir. Bu bilgisayardaki diğer hesaplar etkilenmez. Tekrar kullanmak için yeniden eşleştirmen gerekir.",
    "Çevrimdışı",
    "Çıktı tepsisi dolu",
    "Örn. Ofis",
    "İndir",
    "Şifre",
    "Şu an",
]

NEITHER = [
    "Bilgisayar",
    "Bu bilgisayar Kelvra hesabından kaldırılsın mı?\n\nBu bilgisayardaki yazıcılar telefonda görünmez olur ve bekleyen işler iptal edilir. Tekrar kullanmak için yeniden eşleştirmen gerekir.",
    "Bu bilgisayarı kullananlar",
    "Eşleştirmeyi kaldır",
    "Henüz kimse eklenmedi. Başka biri de bu bilgisayardan yazdırabilir (Pro).",
    "Hesap",
    "Kişileri telefondaki Kelvra uygulamasından davet eder veya çıkarırsın. Belgelerini göremezsin; yalnızca kendi yazıcıların paylaşılır.",
    "Yeni sürüm hazır – İndir",
]

ALL_KEYS = AGENT_ONLY + AGENT_AND_PAGE + PAGE_ONLY + NEITHER
MARKUP_KEYS = [k for k in ALL_KEYS if "<b>" in k]


def load_table():
    raw = STRINGS_PATH.read_bytes()

    def no_duplicates(pairs):
        names = [name for name, _ in pairs]
        dup = [name for name, n in Counter(names).items() if n > 1]
        assert not dup, f"member given twice: {dup}"
        return dict(pairs)

    return json.loads(raw.decode("utf-8"), object_pairs_hook=no_duplicates)


TABLE = load_table()


def placeholders(text):
    return Counter(re.findall(r"\{([^{}]*)\}", text))


def tags(text):
    return re.findall(r"<[^>]*>", text)


def test_lists_hold_116_distinct_keys():
    assert (len(AGENT_ONLY), len(AGENT_AND_PAGE), len(PAGE_ONLY), len(NEITHER)) == (39, 5, 64, 8)
    assert len(set(ALL_KEYS)) == 116
    assert len(MARKUP_KEYS) == 3


def test_key_set_is_exactly_the_lists():
    assert set(TABLE) == set(ALL_KEYS), (
        f"missing {sorted(set(ALL_KEYS) - set(TABLE))}, extra {sorted(set(TABLE) - set(ALL_KEYS))}")


@pytest.mark.parametrize("key", ALL_KEYS)
def test_entry_has_the_five_languages(key):
    entry = TABLE[key]
    assert sorted(entry) == LANGS
    for lang in LANGS:
        text = entry[lang]
        assert isinstance(text, str) and text.strip() == text and text, (lang, text)
        assert text != key, f"{lang} left untranslated"
        # Letters of Turkish that none of the five languages uses: a sign of a text left half done.
        assert not re.search("[ıİşŞğĞ]", text), (lang, text)


@pytest.mark.parametrize("key", ALL_KEYS)
def test_translations_keep_placeholders_tags_and_breaks(key):
    want = placeholders(key)
    assert set(want) <= PLACEHOLDERS
    for lang, text in TABLE[key].items():
        assert placeholders(text) == want, (lang, text)
        assert tags(text) == tags(key), (lang, text)
        assert text.count("\n\n") == key.count("\n\n") and text.count("\n") == key.count("\n"), lang
        assert text.count("Kelvra Agent") == key.count("Kelvra Agent"), (lang, text)
        if "Kelvra" in key:
            assert "Kelvra" in text, (lang, text)


def test_markup_keys_bold_one_run():
    for key in MARKUP_KEYS:
        for lang, text in TABLE[key].items():
            assert re.fullmatch(r"[^<>]*<b>[^<>]+</b>[^<>]*", text), (lang, text)


def test_quit_item_named_as_in_the_footer():
    # The footer tells the user which tray item to choose: it must be the item's own wording.
    footer = next(k for k in MARKUP_KEYS if k.startswith("Kelvra belgelerinizi"))
    for lang in LANGS:
        item = TABLE["Kelvra'dan Çık"][lang]
        assert f"<b>{item}</b>" in TABLE[footer][lang], lang


def test_spot_translations():
    assert TABLE["Yazıcıları Yenile"]["en"] == "Refresh printers"
    assert TABLE["Yazıcıları Yenile"]["de"] == "Drucker aktualisieren"
    assert TABLE["Hazır · {count} yazıcı"]["en"] == "Ready · {count} printers"
    assert TABLE["Sürüm {version}"]["en"] == "Version {version}"
    assert TABLE["Tamam"]["en"] == "OK"
    assert TABLE["Tamam"]["de"] == "OK"
